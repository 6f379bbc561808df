// The front doors' request reader: the bridge hands each WebSocket message
// to it whole, the headless door each line of its input. Every request,
// however malformed, gets exactly one answer line, which is a JSON object
// with the request's id; an echo command shows that an argument reaches a
// command as it was sent.
//
// The first input byte picks the door: even bytes feed the rest as one
// bridge message, odd bytes as the headless door's input lines.
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/strict_json.h"
#include "fuzz/fuzz_check.h"
#include "lib/testing/test_app.h"
#include "shell/headless.h"
#include "shell/request_envelope.h"

using namespace corvane;

namespace {

testing::TestApp& app() {
  static auto* instance = [] {
    CommandTable table;
    table.add({"echo",
               {{"text", ArgType::kString}},
               [](AppContext&, const Args& args) -> CommandResult { return args[0]; }});
    return new testing::TestApp(std::move(table));
  }();
  return *instance;
}

void check_answer(std::string_view line) {
  auto answer = parse_strict_json(line);
  FUZZ_CHECK(answer.has_value() && answer->is_object());
  FUZZ_CHECK(answer->contains("id") && answer->contains("ok") && (*answer)["ok"].is_boolean());
  FUZZ_CHECK(answer->size() == 3);
  FUZZ_CHECK(answer->contains((*answer)["ok"].get<bool>() ? "value" : "error"));
}

void bridge_message(std::string_view text) {
  auto answered = std::make_shared<std::promise<std::string>>();
  auto line = answered->get_future();
  submit_request(text, app().app.commands(),
                 [answered](std::string answer) { answered->set_value(std::move(answer)); });
  const std::string answer = line.get();
  check_answer(answer);

  // An echo request that reads must get its arguments back unchanged.
  auto request = parse_strict_json(text);
  if (!request || !request->is_object() || request->value("cmd", Json()) != "echo") return;
  auto value = parse_strict_json(answer);
  if (!(*value)["ok"].get<bool>()) return;
  FUZZ_CHECK((*value)["id"] == request->value("id", Json()));
  FUZZ_CHECK((*value)["value"] == (*request)["args"]["text"]);
}

void headless_lines(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::ostringstream out;
  run_headless(app().app, in, out);

  std::size_t requests = 0;
  std::istringstream lines_in{std::string(text)};
  for (std::string line; std::getline(lines_in, line);) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) ++requests;
  }
  std::size_t answers = 0;
  std::istringstream answers_in(out.str());
  for (std::string line; std::getline(answers_in, line); ++answers) check_answer(line);
  FUZZ_CHECK(answers == requests);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    bridge_message(text);
  } else {
    headless_lines(text);
  }
  return 0;
}
