#include "remote_input/remote_input_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

using Json = nlohmann::ordered_json;

std::expected<RemoteInputEvent, std::string> parse(const char* text) {
  return parse_remote_input_event(Json::parse(text));
}

TEST(RemoteInputJson, ReadsPointerScrollAndKey) {
  auto down = parse(R"({"type":"pointer","action":"down","x":0.25,"y":0.5,"button":0})");
  ASSERT_TRUE(down) << down.error();
  const auto& pointer = std::get<PointerInput>(*down);
  EXPECT_EQ(pointer.action, PointerAction::kDown);
  EXPECT_EQ(pointer.x, 0.25);
  EXPECT_EQ(pointer.y, 0.5);
  EXPECT_EQ(pointer.button, 0);

  auto scroll = parse(R"({"type":"scroll","x":0.5,"y":1,"delta_y":-120})");
  ASSERT_TRUE(scroll) << scroll.error();
  const auto& wheel = std::get<ScrollInput>(*scroll);
  EXPECT_EQ(wheel.x, 0.5);
  EXPECT_EQ(wheel.y, 1.0);  // an integer is a number too
  EXPECT_EQ(wheel.delta_y, -120);

  auto key = parse(R"({"pressed":false,"code":"KeyA","type":"key"})");  // any order
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(std::get<KeyInput>(*key).code, "KeyA");
  EXPECT_FALSE(std::get<KeyInput>(*key).pressed);
}

TEST(RemoteInputJson, ReadsTextAsUnicodeScalarValuesAndTheLockState) {
  // Two-, three- and four-byte forms, and an escaped surrogate pair.
  auto text = parse(R"({"type":"text","text":"Gr\u00fc\u00dfe, \u20ac, \u00f1, \ud83d\ude00"})");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(std::get<TextInput>(*text).text, U"Grüße, €, ñ, 😀");
  // Empty and control characters reach the tracker, which refuses them
  // with a reason the viewer's user can read.
  auto empty = parse(R"({"type":"text","text":""})");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(std::get<TextInput>(*empty).text, U"");

  auto locks = parse(R"({"type":"lock-state","caps_lock":true,"num_lock":false})");
  ASSERT_TRUE(locks) << locks.error();
  EXPECT_TRUE(std::get<LockStateInput>(*locks).caps_lock);
  EXPECT_FALSE(std::get<LockStateInput>(*locks).num_lock);
}

// The JSON reader of the door already refuses bad UTF-8; a value built some
// other way must not slip through as garbage characters.
TEST(RemoteInputJson, TextThatIsNotUtf8IsRefused) {
  for (const std::string& bytes : {std::string("\xC3"), std::string("\xC0\xAF"),  // cut, overlong
                                   std::string("\xED\xA0\x80"),                   // a surrogate
                                   std::string("\xF4\x90\x80\x80"),               // past U+10FFFF
                                   std::string("a\x80"), std::string("\xFF")}) {
    Json value = {{"type", "text"}, {"text", bytes}};
    auto event = parse_remote_input_event(value);
    ASSERT_FALSE(event) << bytes;
    EXPECT_EQ(event.error(), "member `text` must be UTF-8");
  }
}

TEST(RemoteInputJson, ButtonIsOptionalAndNullMeansNone) {
  for (const char* text : {R"({"type":"pointer","action":"move","x":0,"y":0})",
                           R"({"type":"pointer","action":"move","x":0,"y":0,"button":null})"}) {
    auto event = parse(text);
    ASSERT_TRUE(event) << text << ": " << event.error();
    EXPECT_EQ(std::get<PointerInput>(*event).button, std::nullopt) << text;
  }
  // Range checks of the button belong to the tracker, which names them.
  auto highest = parse(R"({"type":"pointer","action":"up","x":0,"y":0,"button":255})");
  ASSERT_TRUE(highest);
  EXPECT_EQ(std::get<PointerInput>(*highest).button, 255);
}

TEST(RemoteInputJson, PositionsAndDistancesOutOfRangeAreLeftToTheTracker) {
  auto far = parse(R"({"type":"scroll","x":-3,"y":7.5,"delta_y":2147483647})");
  ASSERT_TRUE(far) << far.error();
  EXPECT_EQ(std::get<ScrollInput>(*far).delta_y, 2147483647);
  EXPECT_TRUE(parse(R"({"type":"scroll","x":0,"y":0,"delta_y":-2147483648})"));
}

struct Refusal {
  const char* json;
  const char* reason;
};

TEST(RemoteInputJson, RefusesAnythingButTheExactMembers) {
  const std::vector<Refusal> cases = {
      {R"([])", "expected a remote input event object"},
      {R"({})", "missing member `type`"},
      {R"({"type":"Pointer","action":"move","x":0,"y":0})",
       "member `type` must be \"pointer\", \"scroll\", \"key\", \"text\" or \"lock-state\""},
      {R"({"type":null})",
       "member `type` must be \"pointer\", \"scroll\", \"key\", \"text\" or \"lock-state\""},
      // Members of another variant, or unknown ones, or a camel-case delta.
      {R"({"type":"scroll","x":0,"y":0,"delta_y":120,"deltaX":5})", "unknown member `deltaX`"},
      {R"({"type":"scroll","x":0,"y":0,"deltaY":120})", "unknown member `deltaY`"},
      {R"({"type":"key","code":"KeyA","pressed":true,"x":0})", "unknown member `x`"},
      {R"({"type":"pointer","action":"down","x":0,"y":0,"button":0,"buttons":1})",
       "unknown member `buttons`"},
      // Missing members.
      {R"({"type":"pointer","action":"move","y":0})", "missing member `x`"},
      {R"({"type":"pointer","x":0,"y":0})", "missing member `action`"},
      {R"({"type":"scroll","x":0,"y":0})", "missing member `delta_y`"},
      {R"({"type":"key","code":"KeyA"})", "missing member `pressed`"},
      {R"({"type":"key","pressed":true})", "missing member `code`"},
      // Wrong types and values.
      {R"({"type":"pointer","action":"click","x":0,"y":0})",
       "member `action` must be \"move\", \"down\" or \"up\""},
      {R"({"type":"pointer","action":"move","x":"0.5","y":0})", "member `x` must be a number"},
      {R"({"type":"pointer","action":"move","x":0,"y":null})", "member `y` must be a number"},
      {R"({"type":"pointer","action":"down","x":0,"y":0,"button":256})",
       "member `button` must be an integer from 0 to 255 or null"},
      {R"({"type":"pointer","action":"down","x":0,"y":0,"button":-1})",
       "member `button` must be an integer from 0 to 255 or null"},
      {R"({"type":"pointer","action":"down","x":0,"y":0,"button":1.5})",
       "member `button` must be an integer from 0 to 255 or null"},
      {R"({"type":"pointer","action":"down","x":0,"y":0,"button":"0"})",
       "member `button` must be an integer from 0 to 255 or null"},
      {R"({"type":"scroll","x":0,"y":0,"delta_y":2147483648})",
       "member `delta_y` must be a 32-bit integer"},
      {R"({"type":"scroll","x":0,"y":0,"delta_y":-2147483649})",
       "member `delta_y` must be a 32-bit integer"},
      {R"({"type":"scroll","x":0,"y":0,"delta_y":120.0})",
       "member `delta_y` must be a 32-bit integer"},
      {R"({"type":"key","code":65,"pressed":true})", "member `code` must be a string"},
      {R"({"type":"key","code":"KeyA","pressed":1})", "member `pressed` must be a boolean"},
      {R"({"type":"text"})", "missing member `text`"},
      {R"({"type":"text","text":["a"]})", "member `text` must be a string"},
      {R"({"type":"text","text":"a","code":"KeyA"})", "unknown member `code`"},
      {R"({"type":"lock-state","caps_lock":true})", "missing member `num_lock`"},
      {R"({"type":"lock-state","caps_lock":"on","num_lock":false})",
       "member `caps_lock` must be a boolean"},
      {R"({"type":"lock-state","caps_lock":true,"num_lock":false,"scroll_lock":true})",
       "unknown member `scroll_lock`"},
  };
  for (const auto& c : cases) {
    auto event = parse(c.json);
    ASSERT_FALSE(event) << c.json;
    EXPECT_EQ(event.error(), c.reason) << c.json;
  }
}

}  // namespace
}  // namespace corvane
