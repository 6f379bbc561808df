// The app shell's process-wide parts on Windows.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "shell/app_platform.h"
#include "shell/termination_requests.h"
#include "shell/windows/page_probe.h"

namespace corvane::app_platform {
namespace {

// Ctrl+C, Ctrl+Break, closing the console, logging off.
BOOL WINAPI on_console_event(DWORD) {
  // FALSE: the system's default, the process ends.
  return deliver_termination_request() == TerminationOutcome::kDefault ? FALSE : TRUE;
}

// What needs no browser: the bridge serves the page, and lets a connection
// of this user through to the bridge. Prints a line for each and returns
// whether both passed.
bool check_bridge(const BridgeServer& server) {
  const struct {
    const char* step;
    std::string request;
    int wanted;
  } steps[] = {
      {"bridge server served the page", page_request(server.port()), 200},
      {"bridge accepted a connection of this user", bridge_upgrade_request(server.port()), 101},
  };
  bool passed = true;
  for (const auto& step : steps) {
    auto status = loopback_http_status(server.port(), step.request);
    const bool ok = status && *status == step.wanted;
    std::printf("self-check: %s: %s\n", step.step, ok ? "yes" : "no");
    if (!status) std::fprintf(stderr, "self-check: %s\n", status.error().c_str());
    if (status && !ok) std::fprintf(stderr, "self-check: answered with status %d\n", *status);
    passed = passed && ok;
  }
  return passed;
}

}  // namespace

const char* const kWindowPlace = "on the desktop";

void prepare_process() { SetConsoleCtrlHandler(on_console_event, TRUE); }

// The app is a console program (for its other modes): started from
// Explorer or a shortcut it got a console of its own, which it lets go. A
// console shared with a shell stays.
void leave_own_console() {
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) == 1) FreeConsole();
}

void app_failed(const std::string& reason) {
  const std::string text = "the application could not be run: " + reason;
  if (GetConsoleWindow() != nullptr) {
    std::fprintf(stderr, "corvane: %s\n", text.c_str());
    std::exit(1);
  }
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), size);
  MessageBoxW(nullptr, wide.c_str(), L"Corvane", MB_OK | MB_ICONERROR);
  std::exit(1);
}

void use_plain_line_ends() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
}

std::optional<std::string> self_check_before_window(const BridgeServer& server) {
  const bool bridge_ok = check_bridge(server);
  if (!find_windows_browser()) {
    return "the page, its events and screen capture need Microsoft Edge or Google Chrome, and "
           "neither was found (install one, or set CORVANE_BROWSER)";
  }
  if (!bridge_ok) return "the bridge server is not reachable as the page reaches it";
  return std::nullopt;
}

std::optional<std::string> resident_memory_line(const AppWindow&) { return std::nullopt; }

}  // namespace corvane::app_platform
