// InstanceLock: one Corvane app per user. The first launch holds a lock
// and listens on a Unix socket in the user's runtime directory; a second
// launch finds the lock taken, asks the first through the socket to bring
// its window to the front, and ends. Two apps would share one browser
// profile and one keyring entry, and the second window would be bound to a
// core that has already exited.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace corvane {

// The user's runtime directory for Corvane: $XDG_RUNTIME_DIR/corvane, else
// /tmp/corvane-<uid>; created private to the user.
std::filesystem::path instance_dir();

class InstanceLock {
 public:
  enum class Outcome {
    kFirst,      // this launch runs the app
    kHandedOver  // another app runs and was asked to show its window
  };

  // Takes the lock in `dir` (created 0700 if missing), or hands over to the
  // app that holds it. `show` runs on a thread of the first app each time
  // a later launch asks. Errors name what failed.
  static std::expected<std::pair<Outcome, std::unique_ptr<InstanceLock>>, std::string> Claim(
      const std::filesystem::path& dir, std::function<void()> show);
  // The app's own lock for this user.
  static std::expected<std::pair<Outcome, std::unique_ptr<InstanceLock>>, std::string> Claim(
      std::function<void()> show) {
    return Claim(instance_dir(), std::move(show));
  }
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  InstanceLock(int lock_fd, int listen_fd, std::filesystem::path socket,
               std::function<void()> show);
  void serve();

  int lock_fd_;
  int listen_fd_;
  int stop_fd_[2] = {-1, -1};  // a pipe that wakes serve() to end
  std::filesystem::path socket_;
  std::function<void()> show_;
  std::thread server_;
};

}  // namespace corvane
