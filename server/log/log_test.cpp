// The log line formatter: the fixed fields first, values quoted and escaped
// so that a line always reads back as the fields it was given, in key=value
// and in JSON.
#include "server/log/log.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace corvane::signal::log {
namespace {

using namespace std::chrono_literals;

const auto kTime =
    std::chrono::system_clock::time_point(1'765'644'424'123ms);  // 2025-12-13T16:47:04.123Z

TEST(LogFormat, KeyValueStartsWithTimeLevelAndEvent) {
  EXPECT_EQ(format_line(Format::kKeyValue, kTime, Level::kInfo, "listening",
                        {{"address", "0.0.0.0"}, {"port", std::uint16_t{8443}}, {"tls", true}}),
            "time=2025-12-13T16:47:04.123Z level=info event=listening address=0.0.0.0 port=8443 "
            "tls=true");
}

TEST(LogFormat, JsonHasTheSameFieldsAndTypes) {
  EXPECT_EQ(
      format_line(
          Format::kJson, kTime, Level::kWarn, "queue-overflow",
          {{"conn", std::uint64_t{7}}, {"addr", "2001:db8::/64"}, {"delta", -3}, {"ok", false}}),
      R"({"time":"2025-12-13T16:47:04.123Z","level":"warn","event":"queue-overflow",)"
      R"("conn":7,"addr":"2001:db8::/64","delta":-3,"ok":false})");
}

struct Case {
  const char* what;
  std::string value;
  std::string key_value;  // as written after "v="
  std::string json;       // as written after "v":
};

class LogValues : public ::testing::TestWithParam<Case> {};

TEST_P(LogValues, AreQuotedAndEscaped) {
  const Case& c = GetParam();
  const std::string prefix_kv = "time=2025-12-13T16:47:04.123Z level=info event=e v=";
  EXPECT_EQ(format_line(Format::kKeyValue, kTime, Level::kInfo, "e", {{"v", c.value}}),
            prefix_kv + c.key_value);
  const std::string json = format_line(Format::kJson, kTime, Level::kInfo, "e", {{"v", c.value}});
  EXPECT_EQ(json,
            R"({"time":"2025-12-13T16:47:04.123Z","level":"info","event":"e","v":)" + c.json + "}");
  // Whatever the value, the line is one line and valid JSON.
  EXPECT_EQ(json.find('\n'), std::string::npos);
  boost::system::error_code ec;
  boost::json::parse(json, ec);
  EXPECT_FALSE(ec) << json;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogValues,
    ::testing::Values(
        Case{"bare", "abc-1.2_x:/@+,[]", "abc-1.2_x:/@+,[]", R"("abc-1.2_x:/@+,[]")"},
        Case{"empty", "", R"("")", R"("")"},
        Case{"space", "unknown path", R"("unknown path")", R"("unknown path")"},
        Case{"equals", "a=b", R"("a=b")", R"("a=b")"},
        Case{"quote", R"(say "hi")", R"("say \"hi\"")", R"("say \"hi\"")"},
        Case{"backslash", R"(C:\dir)", R"("C:\\dir")", R"("C:\\dir")"},
        Case{"newline", "line1\nlevel=error event=forged", R"("line1\nlevel=error event=forged")",
             R"("line1\nlevel=error event=forged")"},
        Case{"cr-tab", "a\r\tb", R"("a\r\tb")", R"("a\r\tb")"},
        Case{"control",
             std::string("a\x01"
                         "b\x7f",
                         4),
             R"("a\x01b\x7f")", R"("a\u0001b\u007f")"},
        Case{"nul", std::string("a\0b", 3), R"("a\x00b")", R"("a\u0000b")"},
        Case{"utf8", "Zoë’s PC", R"("Zoë’s PC")", R"("Zoë’s PC")"},
        Case{"invalid-utf8",
             "a\xff\xfe"
             "b",
             R"("a\xff\xfeb")", R"("a\ufffd\ufffdb")"},
        Case{"truncated-utf8", "a\xc3", R"("a\xc3")", R"("a\ufffd")"},
        Case{"overlong", "\xc0\xaf", R"("\xc0\xaf")", R"("\ufffd\ufffd")"},
        Case{"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\ufffd\ufffd\ufffd")"}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name = info.param.what;
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

TEST(LogFormat, NumbersAndDoubles) {
  EXPECT_EQ(format_line(Format::kKeyValue, kTime, Level::kDebug, "x",
                        {{"a", 1.5}, {"b", std::int64_t{-9}}, {"c", std::size_t{0}}}),
            "time=2025-12-13T16:47:04.123Z level=debug event=x a=1.5 b=-9 c=0");
}

TEST(LogLevels, ParseAndFilter) {
  EXPECT_EQ(parse_level("warn"), Level::kWarn);
  EXPECT_EQ(parse_level("loud"), std::nullopt);
  EXPECT_EQ(parse_format("json"), Format::kJson);
  EXPECT_EQ(parse_format("xml"), std::nullopt);

  std::vector<std::string> lines;
  set_sink([&](std::string_view line) { lines.emplace_back(line); });
  configure(Level::kWarn, Format::kKeyValue);
  info("hidden");
  warn("shown", {{"n", 1}});
  configure(Level::kInfo, Format::kJson);
  info("json-line");
  configure(Level::kInfo, Format::kKeyValue);
  set_sink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=warn event=shown n=1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("event":"json-line")"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace corvane::signal::log
