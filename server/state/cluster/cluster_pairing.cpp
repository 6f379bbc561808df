// Pairing in a cluster: codes in the shared bucket "corvane-codes", the
// request on its owner's node, the joiner's node told when it ends.
#include <charconv>

#include "server/state/cluster/cluster_state.h"
#include "server/state/cluster/cluster_wire.h"
#include "server/state/cluster/nats_link.h"

namespace corvane::signal {
namespace {

using namespace cluster_wire;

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
// How the book sees a code of the bucket. A pending code's time is not
// checked here: its request lapses on the owner's node.
CodeSighting sighting(const CodeValue& c, std::int64_t unix_ms) {
  const bool expired = c.state != "pending" && unix_ms >= c.expires_ms;
  if (c.state == "live") return {CodeState::kLive, c.owner, expired};
  if (c.state == "replaced") return {CodeState::kReplaced, c.owner, expired};
  // Pending, or a state this node does not know: taken.
  return {CodeState::kPending, c.owner, expired};
}

std::string code_value(std::string_view state, std::string_view owner, std::int64_t expires_ms) {
  return std::string(state) + " " + std::string(owner) + " " + std::to_string(expires_ms);
}

}  // namespace

void ClusterSignalState::tell_joiner_end(const PairingRequest& r, std::string_view request_id) {
  if (r.joiner_conn.node == 0) {
    if (auto it = joins_.find(r.joiner.fingerprint);
        it != joins_.end() && it->second.request_id == request_id) {
      joins_.erase(it);
    }
    return;
  }
  std::string body;
  put_str(body, r.joiner.fingerprint);
  put_str(body, request_id);
  append_record(r.joiner_conn.node, Record::kPairEnd, body);
}

void ClusterSignalState::request_ended(std::string_view request_id, const PairingRequest& r) {
  ended_.insert_or_assign(std::string(request_id),
                          clock_.monotonic_now() + limits_.request_lifetime);
  release_code(r.code, true);
  tell_joiner_end(r, request_id);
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
  book_.sides_gone([conn](ConnRef c) { return c == conn; }, out);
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

void ClusterSignalState::create_code(const DeviceRecord& owner, ConnRef conn,
                                     std::string_view address, std::string_view request_id,
                                     Outbox& out) {
  auto fail = [&](std::string_view code) {
    out.push_back({conn, write_pairing_error(request_id, code)});
  };
  {
    std::lock_guard lock(pairing_mutex_);
    if (!book_.allow_create(owner.fingerprint, address)) return fail("rate-limited");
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
        link_->kv_update(kCodes, "c." + previous.value,
                         code_value("replaced", c->owner, c->expires_ms), e.revision, nullptr);
      }
    }
  }
  const std::int64_t unix_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.system_now().time_since_epoch())
          .count();
  const std::int64_t expires_ms =
      unix_ms +
      std::chrono::duration_cast<std::chrono::milliseconds>(limits_.code_lifetime).count();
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
  book_.tell_code(conn, request_id, *code, out);
}

void ClusterSignalState::join(const DeviceRecord& joiner, ConnRef conn, std::string_view address,
                              std::string_view request_id, std::string_view code_digits,
                              std::string_view commitment, Outbox& out) {
  auto fail = [&](std::string_view code) {
    out.push_back({conn, write_pairing_error(request_id, code)});
  };
  std::lock_guard lock(pairing_mutex_);
  const SteadyTime now = clock_.monotonic_now();
  if (!book_.allow_join(joiner.fingerprint, address)) return fail("rate-limited");
  if (joins_.contains(joiner.fingerprint) || book_.contains(request_id)) {
    return fail("duplicate-request");
  }
  const std::string key = "c." + std::string(code_digits);
  NatsLink::KvEntry e;
  auto s = link_->kv_get(kCodes, key, e);
  if (s == NatsLink::KvStatus::kUnavailable) return fail("temporarily-unavailable");
  const std::int64_t unix_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.system_now().time_since_epoch())
          .count();
  std::optional<CodeValue> c;
  if (s == NatsLink::KvStatus::kOk) c = parse_code(e.value);
  std::optional<CodeSighting> seen;
  if (c) seen = sighting(*c, unix_ms);
  if (auto refusal = PairingBook::refuse_code(seen, joiner.fingerprint)) return fail(*refusal);
  const std::string owner_fp(c->owner);
  auto owner = find(owner_fp);
  if (!owner) return fail("peer-unavailable");
  s = link_->kv_update(kCodes, key, code_value("pending", owner_fp, c->expires_ms), e.revision,
                       nullptr);
  if (s == NatsLink::KvStatus::kUnavailable) return fail("temporarily-unavailable");
  if (s != NatsLink::KvStatus::kOk)
    return fail("pairing-unavailable");  // someone else took it first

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
  joins_[joiner.fingerprint] = Join{std::string(request_id),
                                    conn,
                                    owner->node,
                                    now + limits_.request_lifetime + std::chrono::seconds(15),
                                    body,
                                    owner->node == 0,
                                    now + std::chrono::seconds(1)};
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
  if (const PairingRequest* taken = book_.find(request_id);
      (taken != nullptr && taken->joiner_conn == joiner_conn) || ended_.contains(request_id)) {
    return acknowledge();
  }
  auto refuse = [&](std::string_view error) {
    out.push_back({joiner_conn, write_pairing_error(request_id, error)});
    tell_joiner_end(PairingRequest{owner_conn, {}, joiner_conn, joiner, code}, request_id);
    release_code(code, false);
    if (!book_.contains(request_id)) {
      ended_.insert_or_assign(request_id, clock_.monotonic_now() + limits_.request_lifetime);
    }
  };
  std::optional<DeviceRecord> owner;
  {
    std::lock_guard lock(presence_mutex_);
    auto it = where_.find(owner_fp);
    if (it != where_.end() && it->second == owner_conn) {
      if (auto rec = local_records_.find(owner_fp); rec != local_records_.end())
        owner = rec->second;
    }
  }
  if (!owner) return refuse("peer-unavailable");
  if (auto refusal =
          book_.open(request_id, PairingRequest{owner_conn, *owner, joiner_conn, joiner, code},
                     commitment, out)) {
    return refuse(*refusal);
  }
  acknowledge();
}

void ClusterSignalState::decide(const DeviceRecord& owner, ConnRef conn,
                                std::string_view request_id, bool approved, Outbox& out) {
  // The request lives on its owner's node, which is this one.
  std::lock_guard lock(pairing_mutex_);
  book_.decide(owner.fingerprint, conn, request_id, approved, out);
}

void ClusterSignalState::pass_nonce(const DeviceRecord& owner, ConnRef conn,
                                    std::string_view request_id, std::string_view nonce,
                                    Outbox& out) {
  std::lock_guard lock(pairing_mutex_);
  book_.pass_nonce(owner.fingerprint, conn, request_id, nonce, out);
}

void ClusterSignalState::pass_reveal(const DeviceRecord& joiner, ConnRef conn,
                                     std::string_view request_id, std::string_view nonce,
                                     Outbox& out) {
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
  book_.pass_reveal(joiner_fp, joiner_conn, request_id, nonce, out);
}

void ClusterSignalState::expire(Outbox& out) {
  const SteadyTime now = clock_.monotonic_now();
  {
    std::lock_guard lock(pairing_mutex_);
    book_.expire(out);
    std::erase_if(joins_, [&](const auto& j) { return now >= j.second.until; });
    std::erase_if(ended_, [&](const auto& e) { return now >= e.second; });
  }
  Outbox none;
  admission_.expire(none);
}

}  // namespace corvane::signal
