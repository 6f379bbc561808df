// BrowserWindow: the app window — the system's Chromium in app mode on the
// bridge server's page, with a profile of its own. The window "main" is the
// X11 window of that browser process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/app_context.h"

namespace corvane {

// The browser to launch: $CORVANE_BROWSER, else chromium from $PATH.
std::optional<std::string> find_browser();

// Flags written as on a shell command line: separated by white space,
// quotes keeping spaces inside one flag.
std::vector<std::string> split_flags(std::string_view text);

// The browser's command line for `url`; `extra_flags` come from
// $CORVANE_CHROMIUM_FLAGS (split on white space).
std::vector<std::string> browser_arguments(const std::string& browser, const std::string& url,
                                           const std::filesystem::path& profile_dir,
                                           const std::string& extra_flags);

// The directory for the app's own data ($XDG_DATA_HOME/corvane or
// ~/.local/share/corvane).
std::filesystem::path user_data_dir();

class BrowserWindow final : public MainWindow {
 public:
  static std::expected<std::unique_ptr<BrowserWindow>, std::string> Launch(
      const std::string& url);
  ~BrowserWindow() override;

  // The X11 window of the browser process, once it is mapped.
  std::optional<WindowId> find() override;

  pid_t pid() const { return pid_; }
  // Waits until the browser process has ended.
  void wait();
  // Ends the browser and every process it started.
  void terminate();

 private:
  explicit BrowserWindow(pid_t pid);
  // Keeps the window's minimum size and clears the urgency request once
  // the user has turned to the window.
  void watch();

  pid_t pid_;
  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  std::optional<WindowId> window_;  // guarded by mutex_
  std::thread watcher_;
};

}  // namespace corvane
