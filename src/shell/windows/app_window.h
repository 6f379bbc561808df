// The app window on Windows: the user's Edge or Chrome in app mode on the
// bridge server's page, with a profile of the app's own. The window "main"
// is the browser's visible top-level window; closing it ends the browser,
// and with it the app.
#pragma once

#include <windows.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_context.h"

namespace corvane {

// The browsers to try, as absolute paths of executables that exist:
// $CORVANE_BROWSER alone when it is set; else Edge first (every Windows 10
// and 11 has it), then Chrome, each where the system says it is installed:
// the App Paths registry entries (the user's, then the machine's), then
// the usual install folders under the Program Files and local application
// data folders.
std::vector<std::filesystem::path> browser_candidates();

// The first candidate, if any.
std::optional<std::filesystem::path> find_windows_browser();

// One command line from `args`, quoted so that CommandLineToArgvW (and the
// C runtime) give back exactly `args`.
std::wstring windows_command_line(const std::vector<std::wstring>& args);

// The browser's arguments for `url` in app mode with `profile_dir`;
// `extra_flags` come from $CORVANE_CHROMIUM_FLAGS (see split_flags).
std::vector<std::wstring> windows_browser_arguments(const std::filesystem::path& browser,
                                                    const std::string& url,
                                                    const std::filesystem::path& profile_dir,
                                                    const std::string& extra_flags);

// %LOCALAPPDATA%\Corvane: the app's own data (browser profile, its log).
std::filesystem::path windows_user_data_dir();

class AppWindow final : public MainWindow {
 public:
  static std::expected<std::unique_ptr<AppWindow>, std::string> Launch(const std::string& url);
  // Starts `browser` itself (tests use a stand-in).
  static std::expected<std::unique_ptr<AppWindow>, std::string> Launch(
      const std::filesystem::path& browser, const std::string& url,
      const std::filesystem::path& profile_dir);
  ~AppWindow() override;

  // The browser's visible top-level window, once it has shown one.
  std::optional<WindowId> find() override;
  DWORD pid() const { return pid_; }
  // Waits until the browser process has ended.
  void wait();
  // Ends the browser and every process it started.
  void terminate();
  // Restores and activates the window: the user started the app again.
  void bring_to_front();
  // Whether the window was ever found; after wait(), false means the
  // browser could not make it.
  bool window_seen();
  // After wait(): why the browser ended without a window.
  std::string failure_reason() const;

 private:
  AppWindow(HANDLE job, HANDLE process, DWORD pid);

  HANDLE job_;      // every process of the browser; ended when closed
  HANDLE process_;  // the browser's first process
  DWORD pid_;
  std::atomic<bool> window_seen_{false};
};

}  // namespace corvane
