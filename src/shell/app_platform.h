// The platform half of the app shell, with the same names on every system:
// AppWindow (the app window: a browser in app mode on the bridge's page),
// InstanceLock (one app per user) and the process-wide parts below. Each
// system implements them in shell/linux/ or shell/windows/; main.cpp holds
// what the app does with them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "shell/bridge_server.h"

#ifdef _WIN32
#include "shell/windows/app_window.h"
#include "shell/windows/instance_lock.h"
#else
#include "shell/linux/app_window.h"
#include "shell/linux/instance_lock.h"
#endif

namespace corvane::app_platform {

// Where the self-check looked for the app window, for its report.
extern const char* const kWindowPlace;

// First thing in main, before any thread starts: the termination requests
// (SIGINT and SIGTERM; the console's Ctrl+C, close and log-off events) are
// routed to on_termination_request's handler, and process-wide libraries
// are set up. Exits with a message when that fails.
void prepare_process();

// `handler` runs on a thread of its own each time the user asks the process
// to end. A request that comes before the first handler is set runs it as
// soon as it is; one that comes after the handler was emptied again ends
// the process at once.
void on_termination_request(std::function<void()> handler);

// Started from the desktop, the app lets go of a console the system made
// for it, so the user sees only the app window.
void leave_own_console();

// The app cannot run: says why where the user will see it (the console;
// else, where there is none, a message box) and exits 1.
[[noreturn]] void app_failed(const std::string& reason);

// One message per line, ended by "\n" exactly, on standard input/output.
void use_plain_line_ends();

// The self-check's steps before the window opens; their failure, if any.
std::optional<std::string> self_check_before_window(const BridgeServer& server);

// The self-check's line about the memory of the core and of the browser's
// processes, where the system tells it.
std::optional<std::string> resident_memory_line(const AppWindow& window);

}  // namespace corvane::app_platform
