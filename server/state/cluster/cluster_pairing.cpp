// Pairing in a cluster: codes in the shared bucket "corvane-codes", the
// request on its owner's node, the joiner's node told when it ends.
#include <charconv>

#include "server/state/cluster/cluster_state.h"
#include "server/state/cluster/cluster_wire.h"
#include "server/state/cluster/nats_link.h"

namespace corvane::signal {
namespace {

using namespace cluster_wire;

constexpr std::uint32_t kCodeSpace = 100'000'000;  // eight digits
// Draws before giving up on finding a free code.
constexpr int kCodeDraws = 32;

std::string code_text(std::uint32_t code) {
  std::string text = std::to_string(code);
  return std::string(8 - text.size(), '0') + text;
}

// "STATE OWNER EXPIRES_MS" of a code.
struct CodeValue {
  std::string_view state;
  std::string_view owner;
  std::int64_t expires_ms = 0;
};
std::optional<CodeValue> parse_code(std::string_view v) {
  const auto a = v.find(' ');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = v.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  CodeValue c;
  c.state = v.substr(0, a);
  c.owner = v.substr(a + 1, b - a - 1);
  const auto rest = v.substr(b + 1);
  if (std::from_chars(rest.data(), rest.data() + rest.size(), c.expires_ms).ec != std::errc()) {
    return std::nullopt;
  }
  return c;
}
std::string code_value(std::string_view state, std::string_view owner, std::int64_t expires_ms) {
  return std::string(state) + " " + std::string(owner) + " " + std::to_string(expires_ms);
}

}  // namespace

void ClusterSignalState::tell_joiner_end(const Request& r, std::string_view request_id) {
  if (r.joiner_conn.node == 0) {
    if (auto it = joins_.find(r.joiner.fingerprint); it != joins_.end() && it->second.request_id == request_id) {
      joins_.erase(it);
    }
    return;
  }
  std::string body;
  put_str(body, r.joiner.fingerprint);
  put_str(body, request_id);
  append_record(r.joiner_conn.node, Record::kPairEnd, body);
}

void ClusterSignalState::end_request(std::unordered_map<std::string, Request>::iterator it, bool code_used) {
  const Request& r = it->second;
  ended_.insert_or_assign(it->first, clock_.monotonic_now() + limits_.request_lifetime);
  release_code(r.code, code_used);
  tell_joiner_end(r, it->first);
  if (auto p = pending_of_owner_.find(r.owner.fingerprint); p != pending_of_owner_.end()) {
    if (--p->second == 0) pending_of_owner_.erase(p);
  }
  requests_.erase(it);
}

// A code that was taken for a request is used up when the request ends;
// one whose request never started is offered again.
void ClusterSignalState::release_code(const std::string& code, bool used) {
  const std::string key = "c." + code;
  if (used) {
    link_->kv_delete(kCodes, key);
    return;
  }
  NatsLink::KvEntry e;
  if (link_->kv_get(kCodes, key, e) != NatsLink::KvStatus::kOk) return;
  auto c = parse_code(e.value);
  if (!c || c->state != "pending") return;
  link_->kv_update(kCodes, key, code_value("live", c->owner, c->expires_ms), e.revision, nullptr);
}

void ClusterSignalState::end_requests_of(ConnRef conn, Outbox& out) {
  for (auto it = requests_.begin(); it != requests_.end();) {
    auto next = std::next(it);
    if (it->second.owner_conn == conn) {
      out.push_back({it->second.joiner_conn, write_pairing_error(it->first, "peer-unavailable")});
      end_request(it, true);
    } else if (it->second.joiner_conn == conn) {
      out.push_back({it->second.owner_conn, write_pairing_error(it->first, "peer-unavailable")});
      end_request(it, true);
    }
    it = next;
  }
  for (auto it = joins_.begin(); it != joins_.end();) {
    if (it->second.joiner_conn == conn && it->second.owner_node != 0) {
      std::string body;
      put_str(body, it->second.request_id);
      append_record(it->second.owner_node, Record::kJoinerGone, body);
      it = joins_.erase(it);
    } else {
      ++it;
    }
  }
}

void ClusterSignalState::create_code(const DeviceRecord& owner, ConnRef conn, std::string_view address,
                                     std::string_view request_id, Outbox& out) {
  auto fail = [&](std::string_view code) { out.push_back({conn, write_pairing_error(request_id, code)}); };
  {
    std::lock_guard lock(pairing_mutex_);
    const SteadyTime now = clock_.monotonic_now();
    const bool device_ok = creates_by_device_.allow(owner.fingerprint, now);
    const bool address_ok = creates_by_address_.allow(address, now);
    if (!device_ok || !address_ok) return fail("rate-limited");
  }
  // The owner's current code makes way for the new one; it stays behind,
  // marked, so that whoever types it learns that the owner moved on.
  const std::string owner_key = "o." + owner.fingerprint;
  NatsLink::KvEntry previous;
  auto s = link_->kv_get(kCodes, owner_key, previous);
  if (s == NatsLink::KvStatus::kUnavailable) return fail("temporarily-unavailable");
  if (s == NatsLink::KvStatus::kOk) {
    NatsLink::KvEntry e;
    if (link_->kv_get(kCodes, "c." + previous.value, e) == NatsLink::KvStatus::kOk) {
      auto c = parse_code(e.value);
      if (c && c->state == "live" && c->owner == owner.fingerprint) {
        link_->kv_update(kCodes, "c." + previous.value, code_value("replaced", c->owner, c->expires_ms),
                         e.revision, nullptr);
      }
    }
  }
  const std::int64_t unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   clock_.system_now().time_since_epoch())
                                   .count();
  const std::int64_t expires_ms =
      unix_ms + std::chrono::duration_cast<std::chrono::milliseconds>(limits_.code_lifetime).count();
  const std::string value = code_value("live", owner.fingerprint, expires_ms);
  std::optional<std::string> code;
  for (int i = 0; i < kCodeDraws && !code; ++i) {
    std::string candidate = code_text(random_below_(kCodeSpace));
    s = link_->kv_create(kCodes, "c." + candidate, value, nullptr);
    if (s == NatsLink::KvStatus::kOk) code = std::move(candidate);
    if (s == NatsLink::KvStatus::kUnavailable) return fail("temporarily-unavailable");
  }
  if (!code) return fail("pairing-unavailable");
  link_->kv_put(kCodes, owner_key, *code);
  out.push_back({conn, write_pairing_code(request_id, *code,
                                          clock_.unix_seconds() + limits_.code_lifetime.count())});
}

void ClusterSignalState::join(const DeviceRecord& joiner, ConnRef conn, std::string_view address,
                              std::string_view request_id, std::string_view code_digits,
                              std::string_view commitment, Outbox& out) {
  auto fail = [&](std::string_view code) { out.push_back({conn, write_pairing_error(request_id, code)}); };
  std::lock_guard lock(pairing_mutex_);
  const SteadyTime now = clock_.monotonic_now();
  const bool device_ok = joins_by_device_.allow(joiner.fingerprint, now);
  const bool address_ok = joins_by_address_.allow(address, now);
  if (!device_ok || !address_ok) return fail("rate-limited");
  if (joins_.contains(joiner.fingerprint) || requests_.contains(std::string(request_id))) {
    return fail("duplicate-request");
  }
  const std::string key = "c." + std::string(code_digits);
  NatsLink::KvEntry e;
  auto s = link_->kv_get(kCodes, key, e);
  if (s == NatsLink::KvStatus::kUnavailable) return fail("temporarily-unavailable");
  if (s != NatsLink::KvStatus::kOk) return fail("invalid-or-expired-code");
  const auto c = parse_code(e.value);
  const std::int64_t unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   clock_.system_now().time_since_epoch())
                                   .count();
  if (!c || (c->state != "pending" && unix_ms >= c->expires_ms)) return fail("invalid-or-expired-code");
  if (c->state == "replaced") return fail("invalid-code");
  if (c->state != "live") return fail("pairing-unavailable");
  if (c->owner == joiner.fingerprint) return fail("pairing-unavailable");
  const std::string owner_fp(c->owner);
  auto owner = find(owner_fp);
  if (!owner) return fail("peer-unavailable");
  s = link_->kv_update(kCodes, key, code_value("pending", owner_fp, c->expires_ms), e.revision, nullptr);
  if (s == NatsLink::KvStatus::kUnavailable) return fail("temporarily-unavailable");
  if (s != NatsLink::KvStatus::kOk) return fail("pairing-unavailable");  // someone else took it first

  std::string body;
  put_str(body, request_id);
  put_str(body, joiner.fingerprint);
  put_str(body, joiner.public_key);
  put_str(body, joiner.display_name);
  put_ref(body, conn);
  put_str(body, owner_fp);
  put_ref(body, *owner);
  put_str(body, code_digits);
  // Last, so that a node of the previous version reads the rest as before.
  put_str(body, commitment);
  joins_[joiner.fingerprint] = Join{std::string(request_id), conn, owner->node,
                                    now + limits_.request_lifetime + std::chrono::seconds(15), body,
                                    owner->node == 0, now + std::chrono::seconds(1)};
  if (owner->node == 0) {
    on_pair_join(0, body, out);
  } else {
    append_record(owner->node, Record::kPairJoin, body);
  }
}

void ClusterSignalState::resend_joins() {
  const SteadyTime now = clock_.monotonic_now();
  std::lock_guard lock(pairing_mutex_);
  for (auto& [fp, j] : joins_) {
    if (j.acknowledged || now < j.resend_at) continue;
    j.resend_at = now + std::chrono::seconds(1);
    append_record(j.owner_node, Record::kPairJoin, j.body);
  }
}

void ClusterSignalState::on_pair_join(std::uint32_t from, std::string_view body, Outbox& out) {
  Reader r{body};
  const std::string request_id(r.str());
  DeviceRecord joiner;
  joiner.fingerprint = r.str();
  joiner.public_key = r.str();
  joiner.display_name = r.str();
  const ConnRef joiner_conn = r.ref(from);
  const std::string owner_fp(r.str());
  const ConnRef owner_conn = r.ref(0);
  const std::string code(r.str());
  if (!r.ok) return;
  // A join from a node of the previous version carries no commitment.
  const std::string commitment(r.s.empty() ? std::string_view() : r.str());
  if (!r.ok) return;
  auto acknowledge = [&] {
    if (from == 0) return;
    std::string ack;
    put_str(ack, joiner.fingerprint);
    put_str(ack, request_id);
    append_record(from, Record::kPairAck, ack);
  };
  // The same join once more: its first copy was taken already.
  if (auto it = requests_.find(request_id); (it != requests_.end() && it->second.joiner_conn == joiner_conn) ||
                                             ended_.contains(request_id)) {
    return acknowledge();
  }
  auto refuse = [&](std::string_view error) {
    out.push_back({joiner_conn, write_pairing_error(request_id, error)});
    Request gone{owner_conn, {}, joiner_conn, joiner, code, {}};
    tell_joiner_end(gone, request_id);
    release_code(code, false);
    if (!requests_.contains(request_id)) {
      ended_.insert_or_assign(request_id, clock_.monotonic_now() + limits_.request_lifetime);
    }
  };
  std::optional<DeviceRecord> owner;
  {
    std::lock_guard lock(presence_mutex_);
    auto it = where_.find(owner_fp);
    if (it != where_.end() && it->second == owner_conn) {
      if (auto rec = local_records_.find(owner_fp); rec != local_records_.end()) owner = rec->second;
    }
  }
  if (!owner) return refuse("peer-unavailable");
  std::size_t& pending = pending_of_owner_[owner_fp];
  if (pending >= limits_.max_pending_per_owner || requests_.contains(request_id)) {
    if (pending == 0) pending_of_owner_.erase(owner_fp);
    return refuse(requests_.contains(request_id) ? "duplicate-request" : "pairing-unavailable");
  }
  ++pending;
  acknowledge();
  out.push_back({owner_conn, write_pairing_request(request_id, joiner,
                                                   clock_.unix_seconds() + limits_.request_lifetime.count(),
                                                   commitment)});
  requests_.emplace(request_id, Request{owner_conn, *owner, joiner_conn, std::move(joiner), code,
                                        clock_.monotonic_now() + limits_.request_lifetime});
}

void ClusterSignalState::decide(const DeviceRecord& owner, ConnRef conn, std::string_view request_id,
                                bool approved, Outbox& out) {
  const SteadyTime now = clock_.monotonic_now();
  std::lock_guard lock(pairing_mutex_);
  auto it = requests_.find(std::string(request_id));
  if (it == requests_.end() || !(it->second.owner_conn == conn) ||
      it->second.owner.fingerprint != owner.fingerprint || now >= it->second.expires) {
    out.push_back({conn, write_pairing_error(request_id, "pairing-not-pending")});
    return;
  }
  const Request& r = it->second;
  tell_decision(out, request_id, approved, r.owner_conn, r.owner, r.joiner_conn, r.joiner);
  end_request(it, true);
}

void ClusterSignalState::pass_nonce(const DeviceRecord& owner, ConnRef conn, std::string_view request_id,
                                    std::string_view nonce, Outbox& out) {
  // The request lives on its owner's node, which is this one.
  const SteadyTime now = clock_.monotonic_now();
  std::lock_guard lock(pairing_mutex_);
  auto it = requests_.find(std::string(request_id));
  // A request that ended while this step was on its way: both sides have
  // been (or are about to be) told how it ended, once.
  if (it == requests_.end() || now >= it->second.expires) return;
  if (!(it->second.owner_conn == conn) || it->second.owner.fingerprint != owner.fingerprint ||
      it->second.nonce_passed) {
    out.push_back({conn, write_pairing_error(request_id, "pairing-not-pending")});
    return;
  }
  it->second.nonce_passed = true;
  out.push_back({it->second.joiner_conn, write_pairing_nonce(request_id, nonce, it->second.owner)});
}

void ClusterSignalState::pass_reveal(const DeviceRecord& joiner, ConnRef conn, std::string_view request_id,
                                     std::string_view nonce, Outbox& out) {
  std::lock_guard lock(pairing_mutex_);
  // This node knows the joiner's request only by its note; the request
  // itself, and the order of the steps, are the owner's node's to judge.
  auto j = joins_.find(joiner.fingerprint);
  // No note of it: the request ended meanwhile, and its end was told.
  if (j == joins_.end() || j->second.request_id != request_id) return;
  if (!(j->second.joiner_conn == conn)) {
    out.push_back({conn, write_pairing_error(request_id, "pairing-not-pending")});
    return;
  }
  std::string body;
  put_str(body, request_id);
  put_str(body, joiner.fingerprint);
  put_ref(body, conn);
  put_str(body, nonce);
  if (j->second.owner_node == 0) {
    on_pair_reveal(0, body, out);
  } else {
    append_record(j->second.owner_node, Record::kPairReveal, body);
  }
}

void ClusterSignalState::on_pair_reveal(std::uint32_t from, std::string_view body, Outbox& out) {
  Reader r{body};
  const std::string request_id(r.str());
  const std::string joiner_fp(r.str());
  const ConnRef joiner_conn = r.ref(from);
  const std::string nonce(r.str());
  if (!r.ok) return;
  auto it = requests_.find(request_id);
  if (it == requests_.end() || clock_.monotonic_now() >= it->second.expires) return;  // ended meanwhile
  if (!(it->second.joiner_conn == joiner_conn) || it->second.joiner.fingerprint != joiner_fp ||
      !it->second.nonce_passed || it->second.reveal_passed) {
    out.push_back({joiner_conn, write_pairing_error(request_id, "pairing-not-pending")});
    return;
  }
  it->second.reveal_passed = true;
  out.push_back({it->second.owner_conn, write_pairing_reveal(request_id, nonce)});
}

void ClusterSignalState::expire(Outbox& out) {
  const SteadyTime now = clock_.monotonic_now();
  {
    std::lock_guard lock(pairing_mutex_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      auto next = std::next(it);
      if (now >= it->second.expires) {
        out.push_back({it->second.joiner_conn, write_pairing_result(it->first, "expired", nullptr)});
        out.push_back({it->second.owner_conn, write_pairing_error(it->first, "pairing-expired")});
        end_request(it, true);
      }
      it = next;
    }
    std::erase_if(joins_, [&](const auto& j) { return now >= j.second.until; });
    std::erase_if(ended_, [&](const auto& e) { return now >= e.second; });
    joins_by_device_.purge(now);
    joins_by_address_.purge(now);
    creates_by_device_.purge(now);
    creates_by_address_.purge(now);
  }
  Outbox none;
  admission_.expire(none);
}

}  // namespace corvane::signal
