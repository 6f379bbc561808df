// FocusGuard: lets go of every key and mouse button remote input holds the
// moment the keyboard focus is on a window outside the granted monitor.
// Without it a key the viewer holds (Ctrl, say) would go on acting on what
// the host user types or clicks on another monitor, outside the grant.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/app_context.h"

namespace corvane {

// How soon a focus change is noticed. A check costs one lock and, only
// while something is held, a few round trips to the window system.
inline constexpr auto kFocusCheckInterval = std::chrono::milliseconds(50);

class FocusGuard {
 public:
  // Checks on a thread of its own until destroyed. `app` must outlive it.
  explicit FocusGuard(AppContext& app);
  ~FocusGuard();
  FocusGuard(const FocusGuard&) = delete;
  FocusGuard& operator=(const FocusGuard&) = delete;

  // One check: releases what is held when a grant exists and the focused
  // window is not on its monitor (or no window has the focus). Answers
  // whether it released anything.
  static bool check(AppContext& app);

 private:
  void run();

  AppContext& app_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace corvane
