#include "shell/headless.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "lib/testing/test_app.h"

namespace corvane {
namespace {

using testing::TestApp;

std::vector<Json> run(TestApp& t, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  run_headless(t.app, in, out);
  std::vector<Json> lines;
  std::istringstream answers(out.str());
  for (std::string line; std::getline(answers, line);) lines.push_back(Json::parse(line));
  return lines;
}

TEST(HeadlessTest, AnswersEveryLineAndSurvivesBadOnes) {
  TestApp t;
  t.fakes.attention.sound_fails = true;
  auto lines = run(t,
                   "{\"id\":1,\"cmd\":\"play_notification_sound\",\"args\":{}}\n"
                   "not json at all\n"
                   "\n"
                   "{\"id\":\"two\",\"args\":{}}\n"
                   "{\"id\":3,\"cmd\":\"no_such_command\"}\n"
                   "{\"id\":4,\"cmd\":\"notify_incoming_request\"}\n"
                   "[1,2,3]\n"
                   "{\"id\":5,\"cmd\":\"play_notification_sound\",\"args\":{\"a\":1,\"a\":2}}\n");
  ASSERT_EQ(lines.size(), 7u);
  std::map<std::string, Json> by_id;
  int anonymous = 0;
  for (const auto& line : lines) {
    EXPECT_FALSE(line["ok"].get<bool>()) << line;
    if (line["id"].is_null()) {
      ++anonymous;
      EXPECT_EQ(line["error"], "request is not a JSON object with each key once");
    } else {
      by_id[line["id"].dump()] = line;
    }
  }
  EXPECT_EQ(anonymous, 3);
  EXPECT_EQ(by_id["1"]["error"], "Windows could not play the notification sound.");
  EXPECT_EQ(by_id["\"two\""]["error"], "request has no command name in \"cmd\"");
  EXPECT_EQ(by_id["3"]["error"], "unknown command `no_such_command`");
  EXPECT_EQ(by_id["4"]["error"], "The Corvane window is unavailable for request notifications.");
}

TEST(HeadlessTest, RefusesHostileLinesAndKeepsGoing) {
  TestApp t;
  const std::string ok = R"({"id":9,"cmd":"get_pending_screen_request"})";
  struct Case {
    std::string label;
    std::string line;
    Json answer;
  };
  auto refused = [](Json id, const char* error) {
    return Json{{"id", std::move(id)}, {"ok", false}, {"error", error}};
  };
  const std::string deep = std::string(70000, '[') + std::string(70000, ']');
  const std::vector<Case> cases = {
      {"line over 8 MiB", R"({"id":1,"cmd":"x","pad":")" + std::string(8 << 20, 'a') + "\"}",
       refused(nullptr, "request line is longer than 8 MiB")},
      {"NUL then text", std::string(R"({"id":2,"cmd":"get_pending_screen_request"})") + '\0' + "x",
       refused(nullptr, "request is not a JSON object with each key once")},
      {"deep nesting", deep, refused(nullptr, "request nests deeper than 64 levels")},
      {"deep args", R"({"id":3,"cmd":"get_pending_screen_request","args":{"a":)" + deep + "}}",
       refused(nullptr, "request nests deeper than 64 levels")},
      {"id beyond 2^53",
       R"({"id":123456789012345678901234567890,"cmd":"get_pending_screen_request"})",
       refused(nullptr, "request \"id\" is not a string or a safe integer")},
      {"id 2^53", R"({"id":9007199254740992,"cmd":"get_pending_screen_request"})",
       refused(nullptr, "request \"id\" is not a string or a safe integer")},
      {"fractional id", R"({"id":1.5,"cmd":"get_pending_screen_request"})",
       refused(nullptr, "request \"id\" is not a string or a safe integer")},
      {"object id", R"({"id":{},"cmd":"get_pending_screen_request"})",
       refused(nullptr, "request \"id\" is not a string or a safe integer")},
      {"largest safe id", R"({"id":-9007199254740991,"cmd":"get_pending_screen_request"})",
       Json{{"id", -9007199254740991}, {"ok", true}, {"value", nullptr}}},
      {"repeated cmd", R"({"id":4,"cmd":"get_pending_screen_request","cmd":"x"})",
       refused(nullptr, "request is not a JSON object with each key once")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto lines = run(t, c.line + "\n" + ok + "\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.answer);
    // The next line is served as usual.
    EXPECT_EQ(lines[1], Json::parse(R"({"id":9,"ok":true,"value":null})"));
  }
}

TEST(HeadlessTest, WritesEventsAndWaitsForOutstandingAnswers) {
  CommandTable table;
  table.add({"announce", {}, [](AppContext& app, const Args&) -> CommandResult {
               EXPECT_TRUE(app.events.emit("trusted-devices-updated", "[]"));
               return Json(nullptr);
             }});
  table.add({"later", {}, nullptr, [](AppContext&, Args, AsyncDone done) { done(Json("done")); }});
  TestApp t(std::move(table));
  auto lines = run(t, "{\"id\":1,\"cmd\":\"announce\"}\n{\"id\":2,\"cmd\":\"later\"}");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], Json::parse(R"({"event":"trusted-devices-updated","payload":[]})"));
  EXPECT_EQ(lines[1], Json::parse(R"({"id":1,"ok":true,"value":null})"));
  EXPECT_EQ(lines[2], Json::parse(R"({"id":2,"ok":true,"value":"done"})"));
}

}  // namespace
}  // namespace corvane
