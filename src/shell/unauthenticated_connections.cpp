#include "shell/unauthenticated_connections.h"

#include <algorithm>
#include <vector>

namespace corvane {

std::map<UnauthenticatedConnections::Id, UnauthenticatedConnections::Connection>::iterator
UnauthenticatedConnections::oldest(bool any) {
  auto found = std::ranges::find_if(open_, [](const auto& entry) { return !entry.second.vouched; });
  return found == open_.end() && any ? open_.begin() : found;
}

UnauthenticatedConnections::Id UnauthenticatedConnections::add(Drop drop) {
  std::vector<Drop> dropped;
  Id id;
  {
    std::lock_guard hold(mutex_);
    id = next_id_++;
    open_.emplace(id, Connection{std::move(drop)});
    // The newcomer is not vouched for, so there is always one to drop.
    while (open_.size() > cap_) {
      auto victim = oldest(false);
      dropped.push_back(std::move(victim->second.drop));
      open_.erase(victim);
    }
  }
  for (auto& d : dropped) d();
  return id;
}

void UnauthenticatedConnections::replace(Id id, Drop drop) {
  std::lock_guard hold(mutex_);
  if (auto it = open_.find(id); it != open_.end()) it->second.drop = std::move(drop);
}

void UnauthenticatedConnections::vouch(Id id) {
  std::lock_guard hold(mutex_);
  if (auto it = open_.find(id); it != open_.end()) it->second.vouched = true;
}

void UnauthenticatedConnections::remove(Id id) {
  std::lock_guard hold(mutex_);
  open_.erase(id);
}

bool UnauthenticatedConnections::drop_oldest() {
  Drop drop;
  {
    std::lock_guard hold(mutex_);
    auto victim = oldest(true);
    if (victim == open_.end()) return false;
    drop = std::move(victim->second.drop);
    open_.erase(victim);
  }
  drop();
  return true;
}

}  // namespace corvane
