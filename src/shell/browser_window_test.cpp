#include "shell/browser_window.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(BrowserWindowTest, ExtraFlagsKeepQuotedSpaces) {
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

TEST(BrowserWindowTest, AppModeWithItsOwnProfileAndExtraFlagsLast) {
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

}  // namespace
}  // namespace corvane
