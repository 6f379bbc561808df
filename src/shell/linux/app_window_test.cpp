#include "shell/linux/app_window.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(AppWindowTest, ExtraFlagsKeepQuotedSpaces) {
  struct Case {
    const char* text;
    std::vector<std::string> flags;
  };
  const Case cases[] = {
      {"", {}},
      {"  --no-sandbox \t --disable-gpu\n", {"--no-sandbox", "--disable-gpu"}},
      {"--auto-select-desktop-capture-source=\"Entire screen\" --x",
       {"--auto-select-desktop-capture-source=Entire screen", "--x"}},
      {"'--a=b c' \"\"", {"--a=b c", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_flags(c.text), c.flags) << c.text;
}

TEST(AppWindowTest, AppModeWithItsOwnProfileAndExtraFlagsLast) {
  auto args = browser_arguments("/usr/bin/chromium", "http://127.0.0.1:5/index.html#token=ab",
                                "/data/corvane/browser-profile", "--no-sandbox");
  const std::vector<std::string> expected = {
      "/usr/bin/chromium",
      "--app=http://127.0.0.1:5/index.html#token=ab",
      "--user-data-dir=/data/corvane/browser-profile",
      "--window-size=1180,780",
      "--class=Corvane",
      "--no-first-run",
      "--no-default-browser-check",
      "--no-sandbox",
  };
  EXPECT_EQ(args, expected);
}

TEST(AppWindowTest, MinimumSizeIsInLogicalPixels) {
  const struct {
    std::optional<double> dpi;
    std::pair<int, int> pixels;
  } cases[] = {
      // clang-format off
      {std::nullopt, {360, 600}},
      {96, {360, 600}},
      {72, {360, 600}},  // never below the logical size
      {144, {540, 900}},
      {192, {720, 1200}},
      {120, {450, 750}},
      {100, {375, 625}},
      // clang-format on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(minimum_size_in_pixels(c.dpi), c.pixels) << c.dpi.value_or(0);
  }
}

TEST(AppWindowTest, FailureReasonIsTheBrowsersFirstErrorLine) {
  const struct {
    const char* log;
    const char* reason;
  } cases[] = {
      {"[12:12:1213/025501.123:ERROR:ozone_platform_x11.cc(240)] Missing X server or $DISPLAY\n"
       "[12:12:1213/025501.124:ERROR:env.cc(257)] The platform failed to initialize.  "
       "Exiting.\n",
       "Missing X server or $DISPLAY"},
      {"[1:1:1213/0:ERROR:zygote_host_impl_linux.cc(100)] Running as root without --no-sandbox "
       "is not supported.\r\n",
       "Running as root without --no-sandbox is not supported."},
      {"Fontconfig warning: ignoring C.UTF-8\n\nsomething went wrong  \n\n",
       "something went wrong"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_failure_reason(c.log), c.reason) << c.log;
}

}  // namespace
}  // namespace corvane
