#include "lib/focus_guard.h"

namespace corvane {

FocusGuard::FocusGuard(AppContext& app) : app_(app), thread_([this] { run(); }) {}

FocusGuard::~FocusGuard() {
  {
    std::lock_guard hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool FocusGuard::check(AppContext& app) {
  bool released = false;
  // Under the host request lock, as every use of the tracker: a release
  // cannot interleave with an injection.
  (void)app.requests.with_current_grant([&](const std::optional<RemoteInputGrant>& grant) {
    if (!grant) return;
    if (app.input.held_keys().empty() && app.input.held_buttons().empty()) return;
    if (app.platform.displays->focused_window_monitor() == grant) return;
    app.input.release_held();
    released = true;
  });
  return released;
}

void FocusGuard::run() {
  std::unique_lock hold(mutex_);
  while (!wake_.wait_for(hold, kFocusCheckInterval, [this] { return stopping_; })) {
    hold.unlock();
    check(app_);
    hold.lock();
  }
}

}  // namespace corvane
