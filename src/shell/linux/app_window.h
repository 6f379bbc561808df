// AppWindow: the app window — the system's Chromium in app mode on the
// bridge server's page, with a profile of its own. The window "main" is the
// browser's app window: shown (or minimised), of that browser process, and
// neither its hidden leader window nor a plain browser window. Closing it
// ends the browser, and with it the app.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/app_context.h"
#include "shell/browser_flags.h"

namespace corvane {

// The browser to launch: $CORVANE_BROWSER, else chromium from $PATH.
std::optional<std::string> find_browser();

// The browser's command line for `url`; `extra_flags` come from
// $CORVANE_CHROMIUM_FLAGS (split on white space).
std::vector<std::string> browser_arguments(const std::string& browser, const std::string& url,
                                           const std::filesystem::path& profile_dir,
                                           const std::string& extra_flags);

// The window's minimum size in device pixels for a desktop of `dpi` dots per
// inch (Xft.dpi; nullopt: unscaled), so that it stays 360 x 600 logical
// pixels on a scaled desktop.
std::pair<int, int> minimum_size_in_pixels(std::optional<double> dpi);

// The browser's reason for ending, from its diagnostic output: its first
// error line without the line's prefix, else its last line.
std::string browser_failure_reason(std::string_view log);

// The directory for the app's own data ($XDG_DATA_HOME/corvane or
// ~/.local/share/corvane).
std::filesystem::path user_data_dir();

class AppWindow final : public MainWindow {
 public:
  static std::expected<std::unique_ptr<AppWindow>, std::string> Launch(const std::string& url);
  ~AppWindow() override;

  // The app window, once the browser has shown it.
  std::optional<WindowId> find() override;

  pid_t pid() const { return pid_; }
  // Waits until the browser process has ended.
  void wait();
  // Ends the browser and every process it started.
  void terminate();

  // Shows the app window (restoring it if minimised) and asks the window
  // manager to activate it: the user started the app again.
  void bring_to_front();

  // Whether the app window was ever found; after wait(), false means the
  // browser could not make it.
  bool window_seen();
  // After wait(): why the browser ended without a window, in its own words
  // where it gave any.
  std::string failure_reason();

 private:
  AppWindow(pid_t pid, std::filesystem::path log);
  // Keeps the window's minimum size, clears the urgency request once the
  // user has turned to the window, closes plain browser windows of our
  // profile, and ends the browser once the app window is closed.
  void watch();

  pid_t pid_;
  std::filesystem::path log_;  // the browser's diagnostic output
  std::atomic<bool> ended_{false};
  std::mutex wait_mutex_;
  int exit_status_ = 0;  // guarded by wait_mutex_, set once ended_
  std::mutex mutex_;
  std::optional<WindowId> window_;  // guarded by mutex_
  bool window_seen_ = false;        // guarded by mutex_
  std::thread watcher_;
};

}  // namespace corvane
