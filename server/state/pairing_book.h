// The pairing rules that hold however the codes are stored, kept once for
// both states: what a joiner hears for the code it typed, the rate limits
// on asking for codes and on joining, the cap on an owner's open requests,
// and the requests themselves on their owner's side (who may answer them,
// which verification step may follow which, when they lapse, and what each
// side hears when one ends).
//
// InMemorySignalState keeps one book for every request; a node of a
// cluster keeps one for the requests of the devices it holds. The codes
// stay in the state's own store (a table in memory, a NATS key-value
// bucket in a cluster): the book tells the store when a request ends, so
// that its code is used up, and the store tells the book how a typed code
// looks (CodeSighting).
//
// Not synchronized: the state calls it with its pairing lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "server/state/rate_limiter.h"
#include "server/state/metrics.h"
#include "server/state/signal_types.h"
#include "server/state/string_map.h"
#include "server/wire/messages.h"

namespace corvane::signal {

// Codes are eight digits, drawn at random.
inline constexpr std::uint32_t kCodeSpace = 100'000'000;
// Draws before giving up on finding a free code; with a million codes in
// use the chance that 32 draws all collide is 1e-64.
inline constexpr int kCodeDraws = 32;

// The eight digits of a code, leading zeros included.
std::string code_text(std::uint32_t code);

enum class CodeState {
  kLive,      // shown by its owner, free to be joined
  kPending,   // taken by a join; its request is open
  kReplaced,  // its owner has asked for a new one since
};

// A typed code as the store found it.
struct CodeSighting {
  CodeState state;
  std::string_view owner;  // fingerprint; empty for a replaced code
  bool expired;
};

// One pairing request, held on its owner's side.
struct PairingRequest {
  ConnRef owner_conn;
  DeviceRecord owner;
  ConnRef joiner_conn;
  DeviceRecord joiner;
  std::string code;  // eight digits
  SteadyTime expires{};
  bool nonce_passed = false;
  bool reveal_passed = false;
};

class PairingBook {
 public:
  // Called as each request ends, whatever ends it (a decision, its time, a
  // side gone), before the book forgets it: every code is single-use.
  using OnEnd = std::function<void(std::string_view request_id, const PairingRequest&)>;

  PairingBook(StateLimits limits, Clock& clock, OnEnd on_end);
  PairingBook(const PairingBook&) = delete;
  PairingBook& operator=(const PairingBook&) = delete;

  // ---- Asking for a code and joining. Every attempt counts against both
  // the device and the address, whichever refuses, so guessing codes costs
  // the same whether a guess hits or not.
  bool allow_create(std::string_view device, std::string_view address);
  bool allow_join(std::string_view device, std::string_view address);
  // Tells the owner its new code and until when it is shown.
  void tell_code(ConnRef conn, std::string_view request_id, std::string_view code,
                 Outbox& out) const;
  // What a joiner hears for the code it typed (nothing found: nullopt);
  // nothing when it may go on to join. Whether the owner is online is the
  // caller's to check next ("peer-unavailable").
  static std::optional<std::string_view> refuse_code(const std::optional<CodeSighting>& code,
                                                     std::string_view joiner);

  // ---- Requests on the owner's side.
  // Opens the request (its lifetime starts now) and tells the owner;
  // otherwise answers the error the joiner hears and keeps nothing.
  std::optional<std::string_view> open(std::string_view request_id, PairingRequest request,
                                       std::string_view commitment, Outbox& out);
  bool contains(std::string_view request_id) const { return requests_.contains(request_id); }
  const PairingRequest* find(std::string_view request_id) const;

  // The steps of the owner's and the joiner's connections, checked against
  // the request as SignalState describes them.
  void decide(std::string_view owner, ConnRef conn, std::string_view request_id, bool approved,
              Outbox& out);
  void pass_nonce(std::string_view owner, ConnRef conn, std::string_view request_id,
                  std::string_view nonce, Outbox& out);
  void pass_reveal(std::string_view joiner, ConnRef conn, std::string_view request_id,
                   std::string_view nonce, Outbox& out);

  // A side has gone (its connection closed, its node left the cluster): the
  // other side hears "peer-unavailable" and the request ends.
  enum class Side { kOwner, kJoiner };
  void side_gone(std::string_view request_id, Side gone, Outbox& out);
  // The same for every request with a side that `gone` picks.
  void sides_gone(const std::function<bool(ConnRef)>& gone, Outbox& out);

  // Lapses the requests whose time is up and forgets rate counters that
  // have refilled.
  void expire(Outbox& out);

  // Where codes issued, joined and requests expired are counted (shared
  // by several threads); none until set.
  void set_metrics(metrics::Block* shared) { metrics_ = shared; }

 private:
  void end(StringMap<PairingRequest>::iterator it);

  const StateLimits limits_;
  Clock& clock_;
  const OnEnd on_end_;
  StringMap<PairingRequest> requests_;  // by request id
  StringMap<std::size_t> pending_of_owner_;
  KeyedRateLimiter joins_by_device_;
  KeyedRateLimiter joins_by_address_;
  KeyedRateLimiter creates_by_device_;
  KeyedRateLimiter creates_by_address_;
  metrics::Block* metrics_ = nullptr;
};

}  // namespace corvane::signal
