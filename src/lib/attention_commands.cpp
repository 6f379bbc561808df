// play_notification_sound and notify_incoming_request: draw the user's
// attention without changing any state of the core.
#include "lib/command_table.h"

namespace corvane {
namespace {

constexpr std::string_view kSoundFailed = "Windows could not play the notification sound.";
constexpr std::string_view kNoWindow =
    "The Corvane window is unavailable for request notifications.";
constexpr std::string_view kHighlightFailed = "Could not highlight the Corvane window: ";

CommandResult play_notification_sound(AppContext& app) {
  if (!app.platform.attention->play_warning_sound()) {
    return std::unexpected(std::string(kSoundFailed));
  }
  return Json(nullptr);
}

CommandResult notify_incoming_request(AppContext& app) {
  auto window = app.window.find();
  if (!window) return std::unexpected(std::string(kNoWindow));
  if (auto highlighted = app.platform.attention->request_attention(*window); !highlighted) {
    // No sound either: the user would hear a request they cannot find.
    return std::unexpected(std::string(kHighlightFailed) + highlighted.error());
  }
  return play_notification_sound(app);
}

}  // namespace

void register_attention_commands(CommandTable& table) {
  table.add({"play_notification_sound", {}, [](AppContext& app, const Args&) {
               return play_notification_sound(app);
             }});
  table.add({"notify_incoming_request", {}, [](AppContext& app, const Args&) {
               return notify_incoming_request(app);
             }});
}

}  // namespace corvane
