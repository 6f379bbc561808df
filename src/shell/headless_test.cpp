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

TEST(HeadlessTest, WritesEventsAndWaitsForOutstandingAnswers) {
  CommandTable table;
  table.add({"announce", {}, [](AppContext& app, const Args&) -> CommandResult {
               EXPECT_TRUE(app.events.emit("trusted-devices-updated", "[]"));
               return Json(nullptr);
             }});
  table.add({"later", {}, nullptr, [](AppContext&, Args, AsyncDone done) {
               done(Json("done"));
             }});
  TestApp t(std::move(table));
  auto lines = run(t, "{\"id\":1,\"cmd\":\"announce\"}\n{\"id\":2,\"cmd\":\"later\"}");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], Json::parse(R"({"event":"trusted-devices-updated","payload":[]})"));
  EXPECT_EQ(lines[1], Json::parse(R"({"id":1,"ok":true,"value":null})"));
  EXPECT_EQ(lines[2], Json::parse(R"({"id":2,"ok":true,"value":"done"})"));
}

}  // namespace
}  // namespace corvane
