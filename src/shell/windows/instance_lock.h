// One Corvane app per user on Windows. The first launch holds a named
// mutex in the session's namespace (named after the user, so that another
// user's app on the same session does not count) and a message-only window
// of a class named likewise; a later launch finds the mutex taken, lets
// the first one take the foreground, asks it through that window to bring
// its app window forward, and ends.
#pragma once

#include <windows.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace corvane {

class InstanceLock {
 public:
  enum class Outcome {
    kFirst,      // this launch runs the app
    kHandedOver  // another app runs and was asked to show its window
  };

  // `name` distinguishes apps (tests use their own); the user's SID is
  // added to it. `show` runs on a thread of the first app each time a
  // later launch asks.
  static std::expected<std::pair<Outcome, std::unique_ptr<InstanceLock>>, std::string> Claim(
      const std::wstring& name, std::function<void()> show);
  // The app's own lock for this user.
  static std::expected<std::pair<Outcome, std::unique_ptr<InstanceLock>>, std::string> Claim(
      std::function<void()> show) {
    return Claim(L"Corvane", std::move(show));
  }
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  InstanceLock(HANDLE mutex, std::wstring window_class, std::function<void()> show);
  void serve(HANDLE ready);

  HANDLE mutex_;
  std::wstring window_class_;
  std::function<void()> show_;
  HWND window_ = nullptr;  // set by the serving thread before it signals ready
  DWORD thread_id_ = 0;
  std::thread server_;
};

}  // namespace corvane
