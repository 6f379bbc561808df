// grant_remote_input, revoke_remote_input and apply_remote_input: control
// of the host's desktop, bound to the one monitor whose size equals the
// captured video, for the active capture session only. move_remote_input
// makes a grant follow the host to another shared screen, and
// list_displays names the monitors the host could share.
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
        session.grant_suspended = false;
        return {};
      });
  if (!granted) return std::unexpected(text_of(granted));
  return Json(nullptr);
}

CommandResult revoke(AppContext& app, const Args& a) {
  auto revoked = app.requests.with_active_session(
      a[0].get<std::string>(), a[1].get<std::string>(),
      [&](ActiveCapture& session) -> std::expected<void, HostRequestError> {
        // A suspended grant is still the host user's permission to withdraw.
        if (!session.grant && !session.grant_suspended) {
          return std::unexpected(HostRequestError::of(HostRequestErrorKind::kInputNotAuthorized));
        }
        session.grant.reset();
        session.grant_suspended = false;
        app.input.release_held();
        return {};
      });
  if (!revoked) return std::unexpected(text_of(revoked));
  return Json(nullptr);
}

// The host now shares another screen. A grant moves to it only when it is
// one whole monitor that its size names unambiguously, exactly as a new
// grant would be matched; otherwise control is suspended (not kept on the
// monitor the viewer no longer sees) until a matching monitor is shared
// again. Whatever remote input holds goes up first, on the old monitor.
CommandResult move(AppContext& app, const Args& a) {
  const bool whole_monitor = a[2].get<bool>();
  auto display = whole_monitor ? match_display(*app.platform.displays, a[3].get<std::int32_t>(),
                                               a[4].get<std::int32_t>())
                               : std::unexpected(DisplayMatchError::kNoMatchingDisplay);
  Json answer;
  auto moved = app.requests.with_active_session(
      a[0].get<std::string>(), a[1].get<std::string>(),
      [&](ActiveCapture& session) -> std::expected<void, HostRequestError> {
        if (!session.grant && !session.grant_suspended) {
          answer = Json{{"input", "off"}};
          return {};
        }
        app.input.release_held();
        if (display) {
          session.grant = *display;
          session.grant_suspended = false;
          answer = Json{{"input", "on"}};
        } else {
          session.grant.reset();
          session.grant_suspended = true;
          answer = Json{{"input", "suspended"}, {"reason", display_match_text(display.error())}};
        }
        return {};
      });
  if (!moved) return std::unexpected(text_of(moved));
  return answer;
}

CommandResult list_displays(AppContext& app, const Args&) {
  auto monitors = app.platform.displays->named_monitors();
  if (!monitors) {
    return std::unexpected(std::string(display_match_text(DisplayMatchError::kEnumerationFailed)));
  }
  Json list = Json::array();
  for (const NamedDisplay& monitor : *monitors) {
    list.push_back(Json{{"name", monitor.name},
                        {"width", monitor.rect.width()},
                        {"height", monitor.rect.height()}});
  }
  return list;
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
  table.add({"move_remote_input",
             {{"requestId", ArgType::kString},
              {"fingerprint", ArgType::kString},
              {"wholeMonitor", ArgType::kBoolean},
              {"displayWidth", ArgType::kInt32},
              {"displayHeight", ArgType::kInt32}},
             move});
  table.add({"list_displays", {}, list_displays});
  table.add({"apply_remote_input",
             {{"requestId", ArgType::kString},
              {"fingerprint", ArgType::kString},
              {"input", ArgType::kRemoteInput}},
             apply});
}

}  // namespace corvane
