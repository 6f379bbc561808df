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
#include "server/state/pairing_book.h"
#include "server/state/rate_limiter.h"
#include "server/state/signal_types.h"
#include "server/state/string_map.h"
#include "server/wire/messages.h"

namespace corvane::signal {

class SignalState {
 public:
  virtual ~SignalState() = default;

  // Where the state counts pairing codes issued, joined and expired (a
  // block several threads write); set before the service starts.
  virtual void set_metrics(metrics::Block* shared) = 0;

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
                    std::string_view request_id, std::string_view code, std::string_view commitment,
                    Outbox& out) = 0;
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

  void set_metrics(metrics::Block* shared) override { book_.set_metrics(shared); }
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

  struct CodeEntry {
    std::string owner;    // fingerprint
    std::string address;  // where it was asked for
    SteadyTime expires;
    CodeState state;  // live or pending
  };

  // All need pairing_mutex_ held.
  // The book has ended a request: its code is used up.
  void request_ended(const PairingRequest& request);
  void erase_code(std::unordered_map<std::uint32_t, CodeEntry>::iterator it);

  const StateLimits limits_;
  Clock& clock_;
  const std::function<std::uint32_t(std::uint32_t)> random_below_;

  Stripe stripes_[kStripes];

  std::mutex pairing_mutex_;
  const std::size_t max_codes_per_address_;
  PairingBook book_;                                    // guarded by pairing_mutex_
  std::unordered_map<std::uint32_t, CodeEntry> codes_;  // guarded by pairing_mutex_
  StringMap<std::size_t> codes_of_address_;             // guarded by pairing_mutex_
  StringMap<std::uint32_t> live_code_of_;               // owner -> code; guarded by pairing_mutex_
  // What is left of a code its owner replaced: until it would have
  // expired, whoever types it learns that the owner has moved on
  // ("invalid-code"). It holds no place in the table.
  std::unordered_map<std::uint32_t, SteadyTime> replaced_;  // guarded by pairing_mutex_
  StringMap<std::string> request_of_joiner_;                // guarded by pairing_mutex_

  std::mutex admission_mutex_;
  StringMap<std::uint32_t> connections_of_;  // guarded by admission_mutex_
  KeyedRateLimiter logins_by_address_;       // guarded by admission_mutex_
};

}  // namespace corvane::signal
