#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <thread>

#include "lib/testing/test_app.h"

namespace corvane {
namespace {

using testing::TestApp;

// A table with one command of each argument type, one asynchronous command
// and a command that records the order in which calls ran.
struct Recorder {
  std::atomic<int> body_runs{0};
  std::vector<int> order;  // touched only on the command thread
  std::thread::id async_thread;
};

CommandTable test_table(Recorder& rec) {
  CommandTable table;
  table.add(
      {"typed",
       {{"name", ArgType::kString}, {"approve", ArgType::kBoolean}, {"width", ArgType::kInt32}},
       [&rec](AppContext&, const Args& a) -> CommandResult {
         ++rec.body_runs;
         return Json{{"name", a[0]}, {"approve", a[1]}, {"width", a[2]}};
       }});
  table.add({"nothing", {}, [](AppContext&, const Args&) -> CommandResult { return Json(); }});
  table.add({"fails", {}, [](AppContext&, const Args&) -> CommandResult {
               return std::unexpected(std::string("device is not trusted"));
             }});
  table.add(
      {"ordered", {{"n", ArgType::kInt32}}, [&rec](AppContext&, const Args& a) -> CommandResult {
         rec.order.push_back(a[0].get<int>());
         return Json();
       }});
  table.add({"slow_async",
             {{"endpoint", ArgType::kString}},
             nullptr,
             [&rec](AppContext&, Args a, AsyncDone done) {
               rec.async_thread = std::this_thread::get_id();
               done(Json("connected to " + a[0].get<std::string>()));
             }});
  // Throw from inside a body, on the command thread and on the runtime;
  // "throws_late" answers first and throws afterwards.
  table.add({"throws", {}, [](AppContext&, const Args&) -> CommandResult {
               throw std::runtime_error("token=secret");
             }});
  table.add(
      {"throws_async", {}, nullptr, [](AppContext&, Args, AsyncDone) { throw std::bad_alloc(); }});
  table.add({"throws_late", {}, nullptr, [](AppContext&, Args, AsyncDone done) {
               done(Json("done"));
               throw std::logic_error("after the answer");
             }});
  return table;
}

class DispatcherTest : public ::testing::Test {
 protected:
  Recorder rec;
  TestApp t{test_table(rec)};
};

TEST_F(DispatcherTest, EncodesResultsAndErrors) {
  auto ok = t.call("typed", R"({"name":"Zoë","approve":true,"width":-5,"extra":[1]})");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.json, R"({"name":"Zoë","approve":true,"width":-5})");

  auto empty = t.call("nothing");
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.json, "null");

  auto failed = t.call("fails");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json, R"("device is not trusted")");
}

TEST_F(DispatcherTest, BadArgumentsNameKeyAndCommandAndSkipTheBody) {
  struct Case {
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {R"({"approve":true,"width":1})",
       "invalid args `name` for command `typed`: missing required key"},
      {R"({"name":1,"approve":true,"width":1})",
       "invalid args `name` for command `typed`: expected a string"},
      {R"({"name":"a","approved":true,"width":1})",
       "invalid args `approve` for command `typed`: missing required key"},
      {R"({"name":"a","approve":"yes","width":1})",
       "invalid args `approve` for command `typed`: expected a boolean"},
      {R"({"name":"a","approve":true,"width":1.5})",
       "invalid args `width` for command `typed`: expected a 32-bit integer"},
      {R"({"name":"a","approve":true,"width":2147483648})",
       "invalid args `width` for command `typed`: expected a 32-bit integer"},
      {R"({"name":"a","approve":true,"width":-2147483649})",
       "invalid args `width` for command `typed`: expected a 32-bit integer"},
      {R"([1,2])", "invalid args for command `typed`: expected a JSON object with each key once"},
      {R"({"name":)",
       "invalid args for command `typed`: expected a JSON object with each key once"},
      {R"({"name":"a","approve":true,"width":1,"name":"b"})",
       "invalid args for command `typed`: expected a JSON object with each key once"},
  };
  for (const auto& c : cases) {
    auto outcome = t.call("typed", c.args);
    EXPECT_FALSE(outcome.ok) << c.args;
    EXPECT_EQ(Json::parse(outcome.json), c.error) << c.args;
  }
  EXPECT_EQ(rec.body_runs, 0);
  // The first bad argument in parameter order is the one reported.
  EXPECT_EQ(t.value("typed", R"({"width":"x"})"),
            "invalid args `name` for command `typed`: missing required key");
}

TEST_F(DispatcherTest, NamesMatchExactly) {
  for (const char* name : {"Nothing", "nothing ", "noth", ""}) {
    auto outcome = t.call(name);
    EXPECT_FALSE(outcome.ok) << name;
    EXPECT_EQ(Json::parse(outcome.json), std::string("unknown command `") + name + "`");
  }
}

TEST_F(DispatcherTest, AsyncCommandAnswersFromTheRuntime) {
  EXPECT_EQ(t.value("slow_async", R"({"endpoint":"wss://x/signal"})"),
            "connected to wss://x/signal");
  EXPECT_NE(rec.async_thread, std::thread::id());
  EXPECT_NE(rec.async_thread, std::this_thread::get_id());
  // Its arguments are checked by the task, with the same error.
  EXPECT_EQ(t.value("slow_async", R"({"endpoint":7})"),
            "invalid args `endpoint` for command `slow_async`: expected a string");
}

TEST_F(DispatcherTest, AThrowFailsOnlyItsOwnCommand) {
  struct Case {
    const char* name;
    CommandOutcome expected;
  };
  const Case cases[] = {
      {"throws", {false, R"("command `throws` failed unexpectedly")"}},
      {"throws_async", {false, R"("command `throws_async` failed unexpectedly")"}},
      {"throws_late", {true, R"("done")"}},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      auto outcome = t.call(c.name);
      EXPECT_EQ(outcome.ok, c.expected.ok) << c.name;
      EXPECT_EQ(outcome.json, c.expected.json) << c.name;
    }
    // Both threads are still there and serve the next commands.
    EXPECT_EQ(t.value("typed", R"({"name":"a","approve":false,"width":3})")["width"], 3);
    EXPECT_EQ(t.value("slow_async", R"({"endpoint":"e"})"), "connected to e");
  }
}

TEST_F(DispatcherTest, CommandsRunOneAtATimeInArrivalOrder) {
  std::promise<void> last;
  for (int n = 0; n < 200; ++n) {
    t.app.commands().submit("ordered", "{\"n\":" + std::to_string(n) + "}", [&, n](CommandOutcome) {
      if (n == 199) last.set_value();
    });
  }
  last.get_future().wait();
  ASSERT_EQ(rec.order.size(), 200u);
  for (int n = 0; n < 200; ++n) EXPECT_EQ(rec.order[n], n);
}

}  // namespace
}  // namespace corvane
