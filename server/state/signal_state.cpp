#include "server/state/signal_state.h"

#include <algorithm>
#include <charconv>

namespace corvane::signal {

namespace {

// The table's key for a code's eight digits.
std::uint32_t code_number(std::string_view digits) {
  std::uint32_t code = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), code);
  return code;
}

}  // namespace

InMemorySignalState::InMemorySignalState(StateLimits limits, Clock& clock,
                                         std::function<std::uint32_t(std::uint32_t)> random_below)
    : limits_(limits),
      clock_(clock),
      random_below_(std::move(random_below)),
      max_codes_per_address_(std::max<std::size_t>(1, limits.max_codes / 1000)),
      book_(limits, clock,
            [this](std::string_view, const PairingRequest& request) { request_ended(request); }),
      logins_by_address_(limits.logins_per_address_per_minute) {}

InMemorySignalState::Stripe& InMemorySignalState::stripe_of(std::string_view fingerprint) {
  return stripes_[StringHash{}(fingerprint) % kStripes];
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
  book_.sides_gone([old_conn](ConnRef c) { return c == old_conn; }, out);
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
  book_.sides_gone([conn](ConnRef c) { return c == conn; }, out);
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

void InMemorySignalState::request_ended(const PairingRequest& request) {
  // Every code is single-use.
  if (auto c = codes_.find(code_number(request.code)); c != codes_.end()) erase_code(c);
  request_of_joiner_.erase(request.joiner.fingerprint);
}

void InMemorySignalState::create_code(const DeviceRecord& owner, ConnRef conn,
                                      std::string_view address, std::string_view request_id,
                                      Outbox& out) {
  const SteadyTime now = clock_.monotonic_now();
  auto fail = [&](std::string_view code) {
    out.push_back({conn, write_pairing_error(request_id, code)});
  };
  std::lock_guard lock(pairing_mutex_);
  if (!book_.allow_create(owner.fingerprint, address)) return fail("rate-limited");

  // The owner's current code makes way for the new one whatever happens
  // next; it leaves only a note that it was replaced.
  if (auto live = live_code_of_.find(owner.fingerprint); live != live_code_of_.end()) {
    if (auto c = codes_.find(live->second);
        c != codes_.end() && c->second.state == CodeState::kLive) {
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
  codes_.emplace(*code, CodeEntry{owner.fingerprint, std::string(address),
                                  now + limits_.code_lifetime, CodeState::kLive});
  ++codes_of_address_[std::string(address)];
  book_.tell_code(conn, request_id, code_text(*code), out);
}

void InMemorySignalState::join(const DeviceRecord& joiner, ConnRef conn, std::string_view address,
                               std::string_view request_id, std::string_view code_digits,
                               std::string_view commitment, Outbox& out) {
  const SteadyTime now = clock_.monotonic_now();
  auto fail = [&](std::string_view code) {
    out.push_back({conn, write_pairing_error(request_id, code)});
  };
  std::lock_guard lock(pairing_mutex_);
  if (!book_.allow_join(joiner.fingerprint, address)) return fail("rate-limited");
  if (request_of_joiner_.contains(joiner.fingerprint) || book_.contains(request_id)) {
    return fail("duplicate-request");
  }
  const std::uint32_t code = code_number(code_digits);
  std::optional<CodeSighting> sighting;
  auto c = codes_.find(code);
  if (c != codes_.end()) {
    sighting = CodeSighting{c->second.state, c->second.owner, now >= c->second.expires};
  } else if (auto r = replaced_.find(code); r != replaced_.end()) {
    sighting = CodeSighting{CodeState::kReplaced, {}, now >= r->second};
  }
  if (auto refusal = PairingBook::refuse_code(sighting, joiner.fingerprint)) return fail(*refusal);

  std::optional<Presence> owner;
  {
    Stripe& s = stripe_of(c->second.owner);
    std::lock_guard presence_lock(s.mutex);
    if (auto p = s.devices.find(c->second.owner); p != s.devices.end()) owner = p->second;
  }
  if (!owner) return fail("peer-unavailable");
  if (auto refusal = book_.open(
          request_id,
          PairingRequest{owner->conn, owner->device, conn, joiner, std::string(code_digits)},
          commitment, out)) {
    return fail(*refusal);
  }
  c->second.state = CodeState::kPending;
  if (auto live = live_code_of_.find(owner->device.fingerprint);
      live != live_code_of_.end() && live->second == code) {
    live_code_of_.erase(live);
  }
  request_of_joiner_.emplace(joiner.fingerprint, std::string(request_id));
}

void InMemorySignalState::decide(const DeviceRecord& owner, ConnRef conn,
                                 std::string_view request_id, bool approved, Outbox& out) {
  std::lock_guard lock(pairing_mutex_);
  book_.decide(owner.fingerprint, conn, request_id, approved, out);
}

void InMemorySignalState::pass_nonce(const DeviceRecord& owner, ConnRef conn,
                                     std::string_view request_id, std::string_view nonce,
                                     Outbox& out) {
  std::lock_guard lock(pairing_mutex_);
  book_.pass_nonce(owner.fingerprint, conn, request_id, nonce, out);
}

void InMemorySignalState::pass_reveal(const DeviceRecord& joiner, ConnRef conn,
                                      std::string_view request_id, std::string_view nonce,
                                      Outbox& out) {
  std::lock_guard lock(pairing_mutex_);
  book_.pass_reveal(joiner.fingerprint, conn, request_id, nonce, out);
}

void InMemorySignalState::expire(Outbox& out) {
  const SteadyTime now = clock_.monotonic_now();
  {
    std::lock_guard lock(pairing_mutex_);
    book_.expire(out);
    for (auto it = codes_.begin(); it != codes_.end();) {
      auto next = std::next(it);
      if (it->second.state != CodeState::kPending && now >= it->second.expires) erase_code(it);
      it = next;
    }
    std::erase_if(replaced_, [&](const auto& entry) { return now >= entry.second; });
    std::erase_if(live_code_of_, [&](const auto& entry) { return !codes_.contains(entry.second); });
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
