#include "server/state/pairing_book.h"

#include <utility>

#include "protocol/limits.h"

namespace corvane::signal {

// Announced lifetimes stay inside what the client believes, with room for
// a device clock that is off (see StateLimits).
static_assert(StateLimits{}.code_lifetime + std::chrono::seconds(90) <= kMaxPairingCodeLifetime);
static_assert(StateLimits{}.request_lifetime + std::chrono::seconds(45) <=
              kMaxPairingRequestLifetime);

std::string code_text(std::uint32_t code) {
  std::string text = std::to_string(code);
  return std::string(8 - text.size(), '0') + text;
}

PairingBook::PairingBook(StateLimits limits, Clock& clock, OnEnd on_end)
    : limits_(limits),
      clock_(clock),
      on_end_(std::move(on_end)),
      joins_by_device_(limits.joins_per_device_per_minute),
      joins_by_address_(limits.joins_per_address_per_minute),
      creates_by_device_(limits.creates_per_device_per_minute),
      creates_by_address_(limits.creates_per_address_per_minute) {}

bool PairingBook::allow_create(std::string_view device, std::string_view address) {
  const SteadyTime now = clock_.monotonic_now();
  const bool device_ok = creates_by_device_.allow(device, now);
  const bool address_ok = creates_by_address_.allow(address, now);
  return device_ok && address_ok;
}

bool PairingBook::allow_join(std::string_view device, std::string_view address) {
  const SteadyTime now = clock_.monotonic_now();
  const bool device_ok = joins_by_device_.allow(device, now);
  const bool address_ok = joins_by_address_.allow(address, now);
  return device_ok && address_ok;
}

void PairingBook::tell_code(ConnRef conn, std::string_view request_id, std::string_view code,
                            Outbox& out) const {
  if (metrics_ != nullptr) metrics_->add_shared(metrics::Counter::kPairingCodesIssued);
  out.push_back({conn, write_pairing_code(request_id, code,
                                          clock_.unix_seconds() + limits_.code_lifetime.count())});
}

std::optional<std::string_view> PairingBook::refuse_code(const std::optional<CodeSighting>& code,
                                                         std::string_view joiner) {
  if (!code || code->expired) return "invalid-or-expired-code";
  // The owner has moved on to a newer code: the joiner typed a real one.
  if (code->state == CodeState::kReplaced) return "invalid-code";
  // One request per code, and nobody pairs with itself.
  if (code->state != CodeState::kLive) return "pairing-unavailable";
  if (code->owner == joiner) return "pairing-unavailable";
  return std::nullopt;
}

std::optional<std::string_view> PairingBook::open(std::string_view request_id,
                                                  PairingRequest request,
                                                  std::string_view commitment, Outbox& out) {
  if (requests_.contains(request_id)) return "duplicate-request";
  // The client ends its session when the service announces one request
  // too many, so the service never sends it.
  auto pending = pending_of_owner_.find(request.owner.fingerprint);
  const std::size_t held = pending == pending_of_owner_.end() ? 0 : pending->second;
  if (held >= limits_.max_pending_per_owner) return "pairing-unavailable";
  if (pending == pending_of_owner_.end()) {
    pending = pending_of_owner_.emplace(request.owner.fingerprint, 0).first;
  }
  ++pending->second;
  request.expires = clock_.monotonic_now() + limits_.request_lifetime;
  request.nonce_passed = false;
  request.reveal_passed = false;
  out.push_back({request.owner_conn,
                 write_pairing_request(request_id, request.joiner,
                                       clock_.unix_seconds() + limits_.request_lifetime.count(),
                                       commitment)});
  requests_.emplace(std::string(request_id), std::move(request));
  if (metrics_ != nullptr) metrics_->add_shared(metrics::Counter::kPairingJoined);
  return std::nullopt;
}

const PairingRequest* PairingBook::find(std::string_view request_id) const {
  auto it = requests_.find(request_id);
  return it == requests_.end() ? nullptr : &it->second;
}

void PairingBook::end(StringMap<PairingRequest>::iterator it) {
  const PairingRequest& r = it->second;
  on_end_(it->first, r);
  if (auto p = pending_of_owner_.find(r.owner.fingerprint); p != pending_of_owner_.end()) {
    if (--p->second == 0) pending_of_owner_.erase(p);
  }
  requests_.erase(it);
}

void PairingBook::decide(std::string_view owner, ConnRef conn, std::string_view request_id,
                         bool approved, Outbox& out) {
  const SteadyTime now = clock_.monotonic_now();
  auto it = requests_.find(request_id);
  // Only the connection that was asked may answer; anyone else learns
  // nothing about the request.
  if (it == requests_.end() || !(it->second.owner_conn == conn) ||
      it->second.owner.fingerprint != owner || now >= it->second.expires) {
    out.push_back({conn, write_pairing_error(request_id, "pairing-not-pending")});
    return;
  }
  const PairingRequest& r = it->second;
  // Each side learns the other's identity only when the owner approves.
  const char* result = approved ? "approved" : "rejected";
  out.push_back(
      {r.owner_conn, write_pairing_result(request_id, result, approved ? &r.joiner : nullptr)});
  out.push_back(
      {r.joiner_conn, write_pairing_result(request_id, result, approved ? &r.owner : nullptr)});
  end(it);
}

void PairingBook::pass_nonce(std::string_view owner, ConnRef conn, std::string_view request_id,
                             std::string_view nonce, Outbox& out) {
  const SteadyTime now = clock_.monotonic_now();
  auto it = requests_.find(request_id);
  // A request that ended while this step was on its way: both sides have
  // been (or are about to be) told how it ended, once.
  if (it == requests_.end() || now >= it->second.expires) return;
  if (!(it->second.owner_conn == conn) || it->second.owner.fingerprint != owner ||
      it->second.nonce_passed) {
    out.push_back({conn, write_pairing_error(request_id, "pairing-not-pending")});
    return;
  }
  it->second.nonce_passed = true;
  out.push_back({it->second.joiner_conn, write_pairing_nonce(request_id, nonce, it->second.owner)});
}

void PairingBook::pass_reveal(std::string_view joiner, ConnRef conn, std::string_view request_id,
                              std::string_view nonce, Outbox& out) {
  const SteadyTime now = clock_.monotonic_now();
  auto it = requests_.find(request_id);
  if (it == requests_.end() || now >= it->second.expires) return;  // ended meanwhile
  // The joiner reveals only what the owner's nonce asked for, and once.
  if (!(it->second.joiner_conn == conn) || it->second.joiner.fingerprint != joiner ||
      !it->second.nonce_passed || it->second.reveal_passed) {
    out.push_back({conn, write_pairing_error(request_id, "pairing-not-pending")});
    return;
  }
  it->second.reveal_passed = true;
  out.push_back({it->second.owner_conn, write_pairing_reveal(request_id, nonce)});
}

void PairingBook::side_gone(std::string_view request_id, Side gone, Outbox& out) {
  auto it = requests_.find(request_id);
  if (it == requests_.end()) return;
  const ConnRef other = gone == Side::kOwner ? it->second.joiner_conn : it->second.owner_conn;
  out.push_back({other, write_pairing_error(it->first, "peer-unavailable")});
  end(it);
}

void PairingBook::sides_gone(const std::function<bool(ConnRef)>& gone, Outbox& out) {
  for (auto it = requests_.begin(); it != requests_.end();) {
    auto next = std::next(it);
    if (gone(it->second.owner_conn)) {
      out.push_back({it->second.joiner_conn, write_pairing_error(it->first, "peer-unavailable")});
      end(it);
    } else if (gone(it->second.joiner_conn)) {
      out.push_back({it->second.owner_conn, write_pairing_error(it->first, "peer-unavailable")});
      end(it);
    }
    it = next;
  }
}

void PairingBook::expire(Outbox& out) {
  const SteadyTime now = clock_.monotonic_now();
  for (auto it = requests_.begin(); it != requests_.end();) {
    auto next = std::next(it);
    if (now >= it->second.expires) {
      // The joiner only ever learns the outcome from the service, so it
      // hears "expired". The owner's client also lapses the request by its
      // own clock and would take a result for a request it has already
      // dropped as a protocol violation; an error is accepted in every
      // state.
      out.push_back({it->second.joiner_conn, write_pairing_result(it->first, "expired", nullptr)});
      out.push_back({it->second.owner_conn, write_pairing_error(it->first, "pairing-expired")});
      if (metrics_ != nullptr) metrics_->add_shared(metrics::Counter::kPairingExpired);
      end(it);
    }
    it = next;
  }
  joins_by_device_.purge(now);
  joins_by_address_.purge(now);
  creates_by_device_.purge(now);
  creates_by_address_.purge(now);
}

}  // namespace corvane::signal
