// The bridge's connections that have not shown the secret yet, oldest
// first, each with the way to drop it. Any local process can open them, so
// they are capped: a newcomer beyond the cap, or a shortage of file
// descriptors, costs the oldest stranger its connection, and the page,
// which authenticates at once, always gets in. A connection that passed the
// same-user check is never dropped for one that has not: another user's
// flood costs only its own kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace corvane {

class UnauthenticatedConnections {
 public:
  using Id = std::uint64_t;
  // Closes the connection; called outside the lock, from any thread.
  using Drop = std::function<void()>;

  explicit UnauthenticatedConnections(std::size_t cap) : cap_(cap) {}
  UnauthenticatedConnections(const UnauthenticatedConnections&) = delete;
  UnauthenticatedConnections& operator=(const UnauthenticatedConnections&) = delete;

  // Registers a connection; drops the oldest ones beyond the cap.
  Id add(Drop drop);
  // The connection moved on to another holder: `drop` reaches it now.
  void replace(Id id, Drop drop);
  // It passed the same-user check.
  void vouch(Id id);
  // It authenticated or ended.
  void remove(Id id);
  // Drops the oldest that has not passed the same-user check, or else the
  // oldest; false when there is none.
  bool drop_oldest();

 private:
  struct Connection {
    Drop drop;
    bool vouched = false;
  };
  // Under the lock: the oldest connection not vouched for, or else the
  // oldest when `any` is set; end() when there is none.
  std::map<Id, Connection>::iterator oldest(bool any);

  const std::size_t cap_;
  std::mutex mutex_;
  Id next_id_ = 1;                 // guarded by mutex_
  std::map<Id, Connection> open_;  // guarded by mutex_; oldest first
};

}  // namespace corvane
