#include "shell/unauthenticated_connections.h"

#include <vector>

namespace corvane {

UnauthenticatedConnections::Id UnauthenticatedConnections::add(Drop drop) {
  std::vector<Drop> dropped;
  Id id;
  {
    std::lock_guard hold(mutex_);
    id = next_id_++;
    open_.emplace(id, std::move(drop));
    while (open_.size() > cap_) {
      dropped.push_back(std::move(open_.begin()->second));
      open_.erase(open_.begin());
    }
  }
  for (auto& d : dropped) d();
  return id;
}

void UnauthenticatedConnections::replace(Id id, Drop drop) {
  std::lock_guard hold(mutex_);
  if (auto it = open_.find(id); it != open_.end()) it->second = std::move(drop);
}

void UnauthenticatedConnections::remove(Id id) {
  std::lock_guard hold(mutex_);
  open_.erase(id);
}

bool UnauthenticatedConnections::drop_oldest() {
  Drop drop;
  {
    std::lock_guard hold(mutex_);
    if (open_.empty()) return false;
    drop = std::move(open_.begin()->second);
    open_.erase(open_.begin());
  }
  drop();
  return true;
}

}  // namespace corvane
