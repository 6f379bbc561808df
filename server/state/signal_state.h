// Everything the service knows beyond single connections: which connection
// holds each device, the pairing codes and requests, and the counters of
// the abuse limits. It sits behind one interface so that a shared store can
// take its place when the service runs on several nodes; today it is
// InMemorySignalState on a single node, and nothing is ever written to disk.
//
// Operations that must tell devices something append to an Outbox; the
// caller delivers each text to its connection (which may live on another
// I/O thread, or be gone by then).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "server/state/rate_limiter.h"
#include "server/wire/messages.h"

namespace corvane::signal {

// One connection of the service: the I/O thread that owns it and an
// identifier that is never reused. In a cluster, `node` names the node
// that holds it (0 is this node; others are numbered as this node learns
// of them).
struct ConnRef {
  std::uint32_t shard = 0;
  std::uint64_t id = 0;
  std::uint32_t node = 0;
  bool operator==(const ConnRef&) const = default;
};

// The holder a cluster's claim answers when the shared store cannot be
// reached: the login cannot be decided now.
inline constexpr std::uint32_t kUnreachableNode = 0xffffffff;

struct Outgoing {
  ConnRef to;
  std::string text;  // one JSON message
};
using Outbox = std::vector<Outgoing>;

struct StateLimits {
  std::uint32_t joins_per_device_per_minute = 10;
  std::uint32_t joins_per_address_per_minute = 30;
  std::uint32_t logins_per_address_per_minute = 120;
  std::uint32_t connections_per_address = 200;
  std::uint32_t creates_per_device_per_minute = 10;
  std::uint32_t creates_per_address_per_minute = 30;
  // A code is shown for four minutes; its owner has 45 s to answer a
  // request. The client believes a time stamp only up to 330 s and 90 s
  // ahead of its own clock, and drops the whole connection otherwise: these
  // leave 90 s and 45 s for a device clock that runs behind ours (and as
  // long as the lifetime itself for one that runs ahead).
  std::chrono::seconds code_lifetime = std::chrono::seconds(240);
  std::chrono::seconds request_lifetime = std::chrono::seconds(45);
  // The client ends its session when the service announces a ninth open
  // request, so the service never sends one.
  std::size_t max_pending_per_owner = 8;
  // Live and pending codes; far above any real load, it keeps a flood of
  // code requests from filling memory. One address may hold a thousandth of
  // it (at least one code), so that no single source can turn pairing off
  // for everybody.
  std::size_t max_codes = 1'000'000;
};

// Tells the owner and the joiner of a pairing request the owner's decision.
void tell_decision(Outbox& out, std::string_view request_id, bool approved, ConnRef owner_conn,
                   const DeviceRecord& owner, ConnRef joiner_conn, const DeviceRecord& joiner);

class SignalState {
 public:
  virtual ~SignalState() = default;

  // ---- Presence
  // Registers `conn` for the device unless another connection holds it;
  // answers that holder.
  virtual std::optional<ConnRef> claim(const DeviceRecord& device, ConnRef conn) = 0;
  // Moves the device from `old_conn` to `new_conn` if `old_conn` still
  // holds it; the old connection's pairings end as on release.
  virtual bool take_over(const DeviceRecord& device, ConnRef old_conn, ConnRef new_conn,
                         Outbox& out) = 0;
  // The connection ends: its registration (if it still holds one) and every
  // pairing request it took part in.
  virtual void release(std::string_view fingerprint, ConnRef conn, Outbox& out) = 0;
  // `fingerprint` in lower case.
  virtual std::optional<ConnRef> find(std::string_view fingerprint) = 0;
  virtual std::size_t device_count() = 0;

  // ---- Pairing
  // A new code for `owner`, replacing its previous one; `address` is where
  // the request came from (per-address limits).
  virtual void create_code(const DeviceRecord& owner, ConnRef conn, std::string_view address,
                           std::string_view request_id, Outbox& out) = 0;
  // `commitment` (the joiner's commitment to its nonce, or empty) goes to
  // the owner with the request as it came.
  virtual void join(const DeviceRecord& joiner, ConnRef conn, std::string_view address,
                    std::string_view request_id, std::string_view code,
                    std::string_view commitment, Outbox& out) = 0;
  virtual void decide(const DeviceRecord& owner, ConnRef conn, std::string_view request_id,
                      bool approved, Outbox& out) = 0;
  // The verification steps between the two apps: the owner's nonce goes to
  // the joiner (with the owner's identity), once; then the joiner's reveal
  // goes to the owner, once. Only the request's own connections may send
  // them, in that order; anything else is "pairing-not-pending". A step for
  // a request that has ended is dropped: its end was told to both sides.
  virtual void pass_nonce(const DeviceRecord& owner, ConnRef conn, std::string_view request_id,
                          std::string_view nonce, Outbox& out) = 0;
  virtual void pass_reveal(const DeviceRecord& joiner, ConnRef conn, std::string_view request_id,
                           std::string_view nonce, Outbox& out) = 0;
  // Lapses requests and codes whose time is up; call about once a second.
  virtual void expire(Outbox& out) = 0;

  // ---- Admission
  // Counts a new connection from `address`; false when that is more than
  // the limit (it is counted all the same and must be closed again).
  virtual bool open_connection(std::string_view address) = 0;
  virtual void close_connection(std::string_view address) = 0;
  virtual bool allow_login(std::string_view address) = 0;
};

class InMemorySignalState final : public SignalState {
 public:
  // `random_below(n)` answers a uniformly random number below n.
  InMemorySignalState(StateLimits limits, Clock& clock,
                      std::function<std::uint32_t(std::uint32_t)> random_below);

  std::optional<ConnRef> claim(const DeviceRecord& device, ConnRef conn) override;
  bool take_over(const DeviceRecord& device, ConnRef old_conn, ConnRef new_conn,
                 Outbox& out) override;
  void release(std::string_view fingerprint, ConnRef conn, Outbox& out) override;
  std::optional<ConnRef> find(std::string_view fingerprint) override;
  std::size_t device_count() override;

  void create_code(const DeviceRecord& owner, ConnRef conn, std::string_view address,
                   std::string_view request_id, Outbox& out) override;
  void join(const DeviceRecord& joiner, ConnRef conn, std::string_view address,
            std::string_view request_id, std::string_view code, std::string_view commitment,
            Outbox& out) override;
  void decide(const DeviceRecord& owner, ConnRef conn, std::string_view request_id, bool approved,
              Outbox& out) override;
  void pass_nonce(const DeviceRecord& owner, ConnRef conn, std::string_view request_id,
                  std::string_view nonce, Outbox& out) override;
  void pass_reveal(const DeviceRecord& joiner, ConnRef conn, std::string_view request_id,
                   std::string_view nonce, Outbox& out) override;
  void expire(Outbox& out) override;

  bool open_connection(std::string_view address) override;
  void close_connection(std::string_view address) override;
  bool allow_login(std::string_view address) override;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using StringMap = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  struct Presence {
    ConnRef conn;
    DeviceRecord device;
  };
  // The relay looks a device up for every message from every I/O thread:
  // the table is split so that lookups rarely meet on one lock.
  static constexpr std::size_t kStripes = 16;
  struct Stripe {
    std::mutex mutex;
    StringMap<Presence> devices;  // guarded by mutex
  };
  Stripe& stripe_of(std::string_view fingerprint);

  enum class CodeState { kLive, kPending };
  struct CodeEntry {
    std::string owner;    // fingerprint
    std::string address;  // where it was asked for
    SteadyTime expires;
    CodeState state;
  };

  struct Request {
    ConnRef owner_conn;
    DeviceRecord owner;
    ConnRef joiner_conn;
    DeviceRecord joiner;
    std::uint32_t code;
    SteadyTime expires;
    bool nonce_passed = false;
    bool reveal_passed = false;
  };

  // All need pairing_mutex_ held.
  void end_request(StringMap<Request>::iterator it);
  void end_requests_of(ConnRef conn, Outbox& out);
  void erase_code(std::unordered_map<std::uint32_t, CodeEntry>::iterator it);

  const StateLimits limits_;
  Clock& clock_;
  const std::function<std::uint32_t(std::uint32_t)> random_below_;

  Stripe stripes_[kStripes];

  std::mutex pairing_mutex_;
  const std::size_t max_codes_per_address_;
  std::unordered_map<std::uint32_t, CodeEntry> codes_;  // guarded by pairing_mutex_
  StringMap<std::size_t> codes_of_address_;             // guarded by pairing_mutex_
  StringMap<std::uint32_t> live_code_of_;               // owner -> code; guarded by pairing_mutex_
  // What is left of a code its owner replaced: until it would have
  // expired, whoever types it learns that the owner has moved on
  // ("invalid-code"). It holds no place in the table.
  std::unordered_map<std::uint32_t, SteadyTime> replaced_;  // guarded by pairing_mutex_
  StringMap<Request> requests_;                          // by request id; guarded by pairing_mutex_
  StringMap<std::string> request_of_joiner_;             // guarded by pairing_mutex_
  StringMap<std::size_t> pending_of_owner_;              // guarded by pairing_mutex_
  KeyedRateLimiter joins_by_device_;                     // guarded by pairing_mutex_
  KeyedRateLimiter joins_by_address_;                    // guarded by pairing_mutex_
  KeyedRateLimiter creates_by_device_;                   // guarded by pairing_mutex_
  KeyedRateLimiter creates_by_address_;                  // guarded by pairing_mutex_

  std::mutex admission_mutex_;
  StringMap<std::uint32_t> connections_of_;  // guarded by admission_mutex_
  KeyedRateLimiter logins_by_address_;       // guarded by admission_mutex_
};

}  // namespace corvane::signal
