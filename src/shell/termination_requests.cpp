#include "shell/termination_requests.h"

#include <functional>
#include <mutex>
#include <thread>

#include "shell/app_platform.h"

namespace corvane::app_platform {
namespace {

std::mutex g_mutex;
std::function<void()> g_handler;  // guarded by g_mutex
bool g_pending = false;           // guarded by g_mutex: a request came before any handler
bool g_handled = false;           // guarded by g_mutex: a handler has been set

}  // namespace

TerminationOutcome deliver_termination_request() {
  std::unique_lock hold(g_mutex);
  if (!g_handler) {
    if (g_handled) return TerminationOutcome::kDefault;
    g_pending = true;
    return TerminationOutcome::kDeferred;
  }
  auto handler = g_handler;
  hold.unlock();
  handler();
  return TerminationOutcome::kHandled;
}

void on_termination_request(std::function<void()> handler) {
  std::unique_lock hold(g_mutex);
  g_handler = std::move(handler);
  g_handled = g_handled || g_handler;
  if (!g_pending || !g_handler) return;
  g_pending = false;
  auto run = g_handler;
  hold.unlock();
  std::thread(std::move(run)).detach();
}

}  // namespace corvane::app_platform
