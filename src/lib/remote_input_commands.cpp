// grant_remote_input, revoke_remote_input and apply_remote_input: control
// of the host's desktop, bound to the one monitor whose size equals the
// captured video, for the active capture session only.
#include "lib/command_table.h"
#include "remote_input/display_match.h"
#include "remote_input/remote_input_json.h"

namespace corvane {
namespace {

using host_session::ActiveCapture;

std::string text_of(const std::expected<void, HostRequestError>& result) {
  return result.error().text();
}

CommandResult grant(AppContext& app, const Args& a) {
  // The monitor is matched before the lock is taken: enumerating displays
  // must not hold up the other host commands. A refused match leaves any
  // earlier grant of the session in force.
  auto display =
      match_display(*app.platform.displays, a[2].get<std::int32_t>(), a[3].get<std::int32_t>());
  if (!display) return std::unexpected(std::string(display_match_text(display.error())));
  auto granted = app.requests.with_active_session(
      a[0].get<std::string>(), a[1].get<std::string>(),
      [&](ActiveCapture& session) -> std::expected<void, HostRequestError> {
        // Keys held by earlier input stay held: a new grant is not a release.
        session.grant = *display;
        return {};
      });
  if (!granted) return std::unexpected(text_of(granted));
  return Json(nullptr);
}

CommandResult revoke(AppContext& app, const Args& a) {
  auto revoked = app.requests.with_active_session(
      a[0].get<std::string>(), a[1].get<std::string>(),
      [&](ActiveCapture& session) -> std::expected<void, HostRequestError> {
        if (!session.grant) {
          return std::unexpected(HostRequestError::of(HostRequestErrorKind::kInputNotAuthorized));
        }
        session.grant.reset();
        app.input.release_held();
        return {};
      });
  if (!revoked) return std::unexpected(text_of(revoked));
  return Json(nullptr);
}

CommandResult apply(AppContext& app, const Args& a) {
  auto event = parse_remote_input_event(a[2]);
  if (!event) return std::unexpected(argument_error("apply_remote_input", "input", event.error()));
  auto applied = app.requests.with_active_session(
      a[0].get<std::string>(), a[1].get<std::string>(),
      [&](ActiveCapture& session) -> std::expected<void, HostRequestError> {
        if (!session.grant) {
          return std::unexpected(HostRequestError::of(HostRequestErrorKind::kInputNotAuthorized));
        }
        if (auto done = app.input.apply(*session.grant, *event); !done) {
          return std::unexpected(
              HostRequestError::input_rejected(std::string(rejection_text(done.error()))));
        }
        return {};
      });
  if (!applied) return std::unexpected(text_of(applied));
  return Json(nullptr);
}

}  // namespace

void register_remote_input_commands(CommandTable& table) {
  table.add({"grant_remote_input",
             {{"requestId", ArgType::kString},
              {"fingerprint", ArgType::kString},
              {"displayWidth", ArgType::kInt32},
              {"displayHeight", ArgType::kInt32}},
             grant});
  table.add({"revoke_remote_input",
             {{"requestId", ArgType::kString}, {"fingerprint", ArgType::kString}},
             revoke});
  table.add({"apply_remote_input",
             {{"requestId", ArgType::kString},
              {"fingerprint", ArgType::kString},
              {"input", ArgType::kRemoteInput}},
             apply});
}

}  // namespace corvane
