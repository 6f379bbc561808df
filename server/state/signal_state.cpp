#include "server/state/signal_state.h"

#include <algorithm>
#include <charconv>

#include "protocol/limits.h"

namespace corvane::signal {

void tell_decision(Outbox& out, std::string_view request_id, bool approved, ConnRef owner_conn,
                   const DeviceRecord& owner, ConnRef joiner_conn, const DeviceRecord& joiner) {
  const char* result = approved ? "approved" : "rejected";
  out.push_back({owner_conn, write_pairing_result(request_id, result, approved ? &joiner : nullptr)});
  out.push_back({joiner_conn, write_pairing_result(request_id, result, approved ? &owner : nullptr)});
}
namespace {

constexpr std::uint32_t kCodeSpace = 100'000'000;  // eight digits
// Draws before giving up on finding a free code; with a million codes in
// use the chance that 32 draws all collide is 1e-64.
constexpr int kCodeDraws = 32;

// Announced lifetimes stay inside what the client believes, with room for
// a device clock that is off (see StateLimits).
static_assert(StateLimits{}.code_lifetime + std::chrono::seconds(90) <= kMaxPairingCodeLifetime);
static_assert(StateLimits{}.request_lifetime + std::chrono::seconds(45) <= kMaxPairingRequestLifetime);

std::string code_text(std::uint32_t code) {
  std::string text = std::to_string(code);
  return std::string(8 - text.size(), '0') + text;
}

}  // namespace

InMemorySignalState::InMemorySignalState(StateLimits limits, Clock& clock,
                                         std::function<std::uint32_t(std::uint32_t)> random_below)
    : limits_(limits),
      clock_(clock),
      random_below_(std::move(random_below)),
      max_codes_per_address_(std::max<std::size_t>(1, limits.max_codes / 1000)),
      joins_by_device_(limits.joins_per_device_per_minute),
      joins_by_address_(limits.joins_per_address_per_minute),
      creates_by_device_(limits.creates_per_device_per_minute),
      creates_by_address_(limits.creates_per_address_per_minute),
      logins_by_address_(limits.logins_per_address_per_minute) {}

InMemorySignalState::Stripe& InMemorySignalState::stripe_of(std::string_view fingerprint) {
  return stripes_[Hash{}(fingerprint) % kStripes];
}

// ---- Presence ---------------------------------------------------------------

std::optional<ConnRef> InMemorySignalState::claim(const DeviceRecord& device, ConnRef conn) {
  Stripe& s = stripe_of(device.fingerprint);
  std::lock_guard lock(s.mutex);
  auto [it, inserted] = s.devices.try_emplace(device.fingerprint, Presence{conn, device});
  if (inserted) return std::nullopt;
  return it->second.conn;
}

bool InMemorySignalState::take_over(const DeviceRecord& device, ConnRef old_conn, ConnRef new_conn,
                                    Outbox& out) {
  {
    Stripe& s = stripe_of(device.fingerprint);
    std::lock_guard lock(s.mutex);
    auto it = s.devices.find(device.fingerprint);
    if (it == s.devices.end() || !(it->second.conn == old_conn)) return false;
    it->second = Presence{new_conn, device};
  }
  std::lock_guard lock(pairing_mutex_);
  end_requests_of(old_conn, out);
  return true;
}

void InMemorySignalState::release(std::string_view fingerprint, ConnRef conn, Outbox& out) {
  if (!fingerprint.empty()) {
    Stripe& s = stripe_of(fingerprint);
    std::lock_guard lock(s.mutex);
    auto it = s.devices.find(fingerprint);
    if (it != s.devices.end() && it->second.conn == conn) s.devices.erase(it);
  }
  std::lock_guard lock(pairing_mutex_);
  end_requests_of(conn, out);
}

std::optional<ConnRef> InMemorySignalState::find(std::string_view fingerprint) {
  Stripe& s = stripe_of(fingerprint);
  std::lock_guard lock(s.mutex);
  auto it = s.devices.find(fingerprint);
  if (it == s.devices.end()) return std::nullopt;
  return it->second.conn;
}

std::size_t InMemorySignalState::device_count() {
  std::size_t n = 0;
  for (Stripe& s : stripes_) {
    std::lock_guard lock(s.mutex);
    n += s.devices.size();
  }
  return n;
}

// ---- Pairing ----------------------------------------------------------------

void InMemorySignalState::erase_code(std::unordered_map<std::uint32_t, CodeEntry>::iterator it) {
  if (auto a = codes_of_address_.find(it->second.address); a != codes_of_address_.end()) {
    if (--a->second == 0) codes_of_address_.erase(a);
  }
  codes_.erase(it);
}

void InMemorySignalState::end_request(StringMap<Request>::iterator it) {
  const Request& r = it->second;
  // Every code is single-use.
  if (auto c = codes_.find(r.code); c != codes_.end()) erase_code(c);
  request_of_joiner_.erase(r.joiner.fingerprint);
  if (auto p = pending_of_owner_.find(r.owner.fingerprint); p != pending_of_owner_.end()) {
    if (--p->second == 0) pending_of_owner_.erase(p);
  }
  requests_.erase(it);
}

void InMemorySignalState::end_requests_of(ConnRef conn, Outbox& out) {
  for (auto it = requests_.begin(); it != requests_.end();) {
    const Request& r = it->second;
    auto next = std::next(it);
    if (r.owner_conn == conn) {
      out.push_back({r.joiner_conn, write_pairing_error(it->first, "peer-unavailable")});
      end_request(it);
    } else if (r.joiner_conn == conn) {
      out.push_back({r.owner_conn, write_pairing_error(it->first, "peer-unavailable")});
      end_request(it);
    }
    it = next;
  }
}

void InMemorySignalState::create_code(const DeviceRecord& owner, ConnRef conn,
                                      std::string_view address, std::string_view request_id,
                                      Outbox& out) {
  const SteadyTime now = clock_.monotonic_now();
  auto fail = [&](std::string_view code) {
    out.push_back({conn, write_pairing_error(request_id, code)});
  };
  std::lock_guard lock(pairing_mutex_);
  const bool device_ok = creates_by_device_.allow(owner.fingerprint, now);
  const bool address_ok = creates_by_address_.allow(address, now);
  if (!device_ok || !address_ok) return fail("rate-limited");

  // The owner's current code makes way for the new one whatever happens
  // next; it leaves only a note that it was replaced.
  if (auto live = live_code_of_.find(owner.fingerprint); live != live_code_of_.end()) {
    if (auto c = codes_.find(live->second); c != codes_.end() && c->second.state == CodeState::kLive) {
      if (replaced_.size() < limits_.max_codes) replaced_.emplace(c->first, c->second.expires);
      erase_code(c);
    }
    live_code_of_.erase(live);
  }
  if (auto held = codes_of_address_.find(address);
      held != codes_of_address_.end() && held->second >= max_codes_per_address_) {
    return fail("rate-limited");
  }
  if (codes_.size() >= limits_.max_codes) return fail("temporarily-unavailable");
  std::optional<std::uint32_t> code;
  for (int i = 0; i < kCodeDraws && !code; ++i) {
    const std::uint32_t candidate = random_below_(kCodeSpace);
    if (!codes_.contains(candidate) && !replaced_.contains(candidate)) code = candidate;
  }
  if (!code) return fail("pairing-unavailable");
  live_code_of_.emplace(owner.fingerprint, *code);
  codes_.emplace(*code, CodeEntry{owner.fingerprint, std::string(address), now + limits_.code_lifetime,
                                  CodeState::kLive});
  ++codes_of_address_[std::string(address)];
  out.push_back({conn, write_pairing_code(request_id, code_text(*code),
                                          clock_.unix_seconds() + limits_.code_lifetime.count())});
}

void InMemorySignalState::join(const DeviceRecord& joiner, ConnRef conn, std::string_view address,
                               std::string_view request_id, std::string_view code_digits,
                               std::string_view commitment, Outbox& out) {
  const SteadyTime now = clock_.monotonic_now();
  auto fail = [&](std::string_view code) {
    out.push_back({conn, write_pairing_error(request_id, code)});
  };
  std::lock_guard lock(pairing_mutex_);
  // Every attempt counts, so guessing codes costs the same whether a guess
  // hits or not.
  const bool device_ok = joins_by_device_.allow(joiner.fingerprint, now);
  const bool address_ok = joins_by_address_.allow(address, now);
  if (!device_ok || !address_ok) return fail("rate-limited");
  if (request_of_joiner_.contains(joiner.fingerprint) || requests_.contains(request_id)) {
    return fail("duplicate-request");
  }
  std::uint32_t code = 0;
  std::from_chars(code_digits.data(), code_digits.data() + code_digits.size(), code);
  auto c = codes_.find(code);
  if (c == codes_.end() || now >= c->second.expires) {
    if (auto r = replaced_.find(code); r != replaced_.end() && now < r->second) {
      return fail("invalid-code");
    }
    return fail("invalid-or-expired-code");
  }
  if (c->second.state == CodeState::kPending) return fail("pairing-unavailable");
  if (c->second.owner == joiner.fingerprint) return fail("pairing-unavailable");

  std::optional<Presence> owner;
  {
    Stripe& s = stripe_of(c->second.owner);
    std::lock_guard presence_lock(s.mutex);
    if (auto p = s.devices.find(c->second.owner); p != s.devices.end()) owner = p->second;
  }
  if (!owner) return fail("peer-unavailable");
  std::size_t& pending = pending_of_owner_[owner->device.fingerprint];
  if (pending >= limits_.max_pending_per_owner) {
    if (pending == 0) pending_of_owner_.erase(owner->device.fingerprint);
    return fail("pairing-unavailable");
  }
  ++pending;
  c->second.state = CodeState::kPending;
  if (auto live = live_code_of_.find(owner->device.fingerprint);
      live != live_code_of_.end() && live->second == code) {
    live_code_of_.erase(live);
  }
  requests_.emplace(std::string(request_id),
                    Request{owner->conn, owner->device, conn, joiner, code,
                            now + limits_.request_lifetime});
  request_of_joiner_.emplace(joiner.fingerprint, std::string(request_id));
  out.push_back({owner->conn,
                 write_pairing_request(request_id, joiner,
                                       clock_.unix_seconds() + limits_.request_lifetime.count(),
                                       commitment)});
}

void InMemorySignalState::decide(const DeviceRecord& owner, ConnRef conn,
                                 std::string_view request_id, bool approved, Outbox& out) {
  const SteadyTime now = clock_.monotonic_now();
  std::lock_guard lock(pairing_mutex_);
  auto it = requests_.find(request_id);
  // Only the connection that was asked may answer; anyone else learns
  // nothing about the request.
  if (it == requests_.end() || !(it->second.owner_conn == conn) ||
      it->second.owner.fingerprint != owner.fingerprint || now >= it->second.expires) {
    out.push_back({conn, write_pairing_error(request_id, "pairing-not-pending")});
    return;
  }
  const Request& r = it->second;
  tell_decision(out, request_id, approved, r.owner_conn, r.owner, r.joiner_conn, r.joiner);
  end_request(it);
}

void InMemorySignalState::pass_nonce(const DeviceRecord& owner, ConnRef conn,
                                     std::string_view request_id, std::string_view nonce,
                                     Outbox& out) {
  const SteadyTime now = clock_.monotonic_now();
  std::lock_guard lock(pairing_mutex_);
  auto it = requests_.find(request_id);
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

void InMemorySignalState::pass_reveal(const DeviceRecord& joiner, ConnRef conn,
                                      std::string_view request_id, std::string_view nonce,
                                      Outbox& out) {
  const SteadyTime now = clock_.monotonic_now();
  std::lock_guard lock(pairing_mutex_);
  auto it = requests_.find(request_id);
  if (it == requests_.end() || now >= it->second.expires) return;  // ended meanwhile
  // The joiner reveals only what the owner's nonce asked for, and once.
  if (!(it->second.joiner_conn == conn) || it->second.joiner.fingerprint != joiner.fingerprint ||
      !it->second.nonce_passed || it->second.reveal_passed) {
    out.push_back({conn, write_pairing_error(request_id, "pairing-not-pending")});
    return;
  }
  it->second.reveal_passed = true;
  out.push_back({it->second.owner_conn, write_pairing_reveal(request_id, nonce)});
}

void InMemorySignalState::expire(Outbox& out) {
  const SteadyTime now = clock_.monotonic_now();
  {
    std::lock_guard lock(pairing_mutex_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      auto next = std::next(it);
      if (now >= it->second.expires) {
        // The joiner only ever learns the outcome from the service, so it
        // hears "expired". The owner's client also lapses the request by
        // its own clock and would take a result for a request it has
        // already dropped as a protocol violation; an error is accepted in
        // every state.
        out.push_back({it->second.joiner_conn, write_pairing_result(it->first, "expired", nullptr)});
        out.push_back({it->second.owner_conn, write_pairing_error(it->first, "pairing-expired")});
        end_request(it);
      }
      it = next;
    }
    for (auto it = codes_.begin(); it != codes_.end();) {
      auto next = std::next(it);
      if (it->second.state != CodeState::kPending && now >= it->second.expires) erase_code(it);
      it = next;
    }
    std::erase_if(replaced_, [&](const auto& entry) { return now >= entry.second; });
    std::erase_if(live_code_of_, [&](const auto& entry) { return !codes_.contains(entry.second); });
    joins_by_device_.purge(now);
    joins_by_address_.purge(now);
    creates_by_device_.purge(now);
    creates_by_address_.purge(now);
  }
  std::lock_guard lock(admission_mutex_);
  logins_by_address_.purge(now);
}

// ---- Admission --------------------------------------------------------------

bool InMemorySignalState::open_connection(std::string_view address) {
  std::lock_guard lock(admission_mutex_);
  auto it = connections_of_.find(address);
  if (it == connections_of_.end()) it = connections_of_.emplace(std::string(address), 0).first;
  ++it->second;
  return limits_.connections_per_address == 0 || it->second <= limits_.connections_per_address;
}

void InMemorySignalState::close_connection(std::string_view address) {
  std::lock_guard lock(admission_mutex_);
  auto it = connections_of_.find(address);
  if (it != connections_of_.end() && --it->second == 0) connections_of_.erase(it);
}

bool InMemorySignalState::allow_login(std::string_view address) {
  std::lock_guard lock(admission_mutex_);
  return logins_by_address_.allow(address, clock_.monotonic_now());
}

}  // namespace corvane::signal
