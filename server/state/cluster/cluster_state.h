// The shared state of a node in a cluster, on NATS (see nats_link.h).
//
// - Presence: the JetStream bucket "corvane-presence" maps each logged-in
//   device to the node (name and start-up incarnation) and connection that
//   holds it. Claims and take-overs are compare-and-set on that entry, so
//   two nodes never both hold a device. Every node follows the bucket into a
//   local table: a relay finds its target's node without asking anyone, and
//   a device on no node is "peer-unavailable" at once.
// - Node liveness: every node announces itself every `heartbeat`; a node
//   not heard for `node_timeout` is gone, and so are the devices it held
//   (the survivors clear its entries).
// - Messages for another node (relays, the service's own messages, the
//   duplicate-login probe, pairing steps) are gathered per node and
//   published in batches on that node's subject; one node's batches arrive
//   in order, so relays stay in order per sender and target.
// - Pairing: codes live in the bucket "corvane-codes" ("c.CODE": state,
//   owner, expiry; "o.OWNER": its current code), created with
//   compare-and-set so that a code is unique in the cluster, and taken for
//   a join with compare-and-set so that it is used once. A request lives on
//   its owner's node, in that node's PairingBook, which decides and lapses
//   it by the same rules as on a single node; the joiner's node keeps a
//   note of it to learn when either side goes.
// - Admission limits and pairing rate limits are counted per node.
//
// The blocking calls (claim, take_over, release, pairing) wait for NATS:
// the server calls them from its worker threads.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/state/cluster/cluster_options.h"
#include "server/state/pairing_book.h"
#include "server/state/signal_state.h"
#include "server/state/string_map.h"

namespace corvane::signal {

class NatsLink;

// What arrives from other nodes for this node's connections; implemented
// by the network side. Called on NATS threads.
class ClusterSink {
 public:
  virtual ~ClusterSink() = default;
  virtual void relay_in(ConnRef target, ConnRef from, std::string_view frame) = 0;
  virtual void text_in(ConnRef target, std::string_view frame) = 0;
  virtual void probe_in(ConnRef holder, ConnRef waiter) = 0;
  virtual void probe_result_in(ConnRef waiter, ConnRef holder, bool alive) = 0;
  virtual void replaced_in(ConnRef conn) = 0;
  // Messages of the service, from a thread that is not an I/O thread.
  virtual void deliver(Outbox& out) = 0;
};

class ClusterSignalState final : public SignalState {
 public:
  // Connects to NATS and opens the buckets.
  static std::expected<std::unique_ptr<ClusterSignalState>, std::string> create(
      const ClusterOptions& options, StateLimits limits, Clock& clock,
      std::function<std::uint32_t(std::uint32_t)> random_below);
  ~ClusterSignalState() override;

  // Starts listening, the heartbeat and the presence table. What may wait
  // for NATS on behalf of the heartbeat (clearing up after a node that
  // went, sending joins again) goes to `background`: the heartbeat itself
  // must never be late, or the other nodes take this one for gone.
  void start(ClusterSink& sink, std::function<void(std::function<void()>)> background);
  void stop();

  // ---- SignalState. claim answers a holder on kUnreachableNode when NATS
  // cannot be asked.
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

  // ---- To connections on other nodes (any thread); they leave with the
  // next flush().
  void send_relay(ConnRef to, ConnRef from, std::string_view frame);
  void send_text(ConnRef to, std::string_view frame);
  void send_probe(ConnRef holder, ConnRef waiter);
  void send_probe_result(ConnRef waiter, ConnRef holder, bool alive);
  void send_replaced(ConnRef conn);
  void flush();

  // NATS reachable now; and how long it has not been, if it is not.
  bool reachable() const { return reachable_.load(std::memory_order_relaxed); }
  std::chrono::milliseconds unreachable_for() const;

  static constexpr int kMaxNodes = 1024;

 private:
  ClusterSignalState(const ClusterOptions& options, StateLimits limits, Clock& clock,
                     std::function<std::uint32_t(std::uint32_t)> random_below);

  enum class Record : std::uint8_t {
    kRelay = 1,
    kText,
    kProbe,
    kProbeResult,
    kReplaced,
    kPairJoin,    // to the owner's node
    kPairEnd,     // to the joiner's node: the request is over
    kJoinerGone,  // to the owner's node
    kPairAck,     // to the joiner's node: the join arrived
    kPairReveal,  // to the owner's node: the joiner's revealed nonce
  };

  // A node as this node knows it: each start of a node (name and
  // incarnation) is a node of its own, so connection numbers of an earlier
  // run are never mistaken for the present one's.
  struct Node {
    std::string name;
    std::string incarnation;
    std::string subject;
    std::atomic<std::int64_t> last_heard_ms{0};
    std::atomic<bool> gone{false};
  };
  std::uint32_t node_index(std::string_view name, std::string_view incarnation);
  bool node_alive(std::uint32_t index);
  std::int64_t steady_ms();

  void append_record(std::uint32_t node, Record kind, std::string_view body);
  void on_batch(std::string_view batch);
  void on_record(std::uint32_t from, Record kind, std::string_view body, Outbox& out);
  void on_presence(std::string_view key, std::string_view value);
  void heartbeat_loop();
  void node_gone(std::uint32_t index);

  // ---- Presence
  std::string presence_value(ConnRef conn) const;
  // The holder named by a presence value, as a ConnRef (node 0: here).
  std::optional<ConnRef> parse_presence(std::string_view value);

  // ---- Pairing (pairing_mutex_ held)
  struct Join {
    std::string request_id;
    ConnRef joiner_conn;
    std::uint32_t owner_node;
    // Should the owner's node never answer, the note goes after the
    // request could have lasted.
    SteadyTime until;
    // A join crosses to the owner's node until that node acknowledges it:
    // a message published while the owner's node moves to another NATS
    // server is lost.
    std::string body;
    bool acknowledged = false;
    SteadyTime resend_at;
  };
  void resend_joins();
  void on_pair_join(std::uint32_t from, std::string_view body, Outbox& out);
  void on_pair_reveal(std::uint32_t from, std::string_view body, Outbox& out);
  // The book has ended a request of this node's owner: its code is used
  // up and the joiner's node is told.
  void request_ended(std::string_view request_id, const PairingRequest& r);
  void end_requests_of(ConnRef conn, Outbox& out);
  void tell_joiner_end(const PairingRequest& r, std::string_view request_id);
  void release_code(const std::string& code, bool used);

  const ClusterOptions options_;
  const StateLimits limits_;
  Clock& clock_;
  const std::function<std::uint32_t(std::uint32_t)> random_below_;
  std::unique_ptr<NatsLink> link_;
  ClusterSink* sink_ = nullptr;
  std::function<void(std::function<void()>)> background_;
  std::string incarnation_;
  std::string self_value_prefix_;  // "name incarnation "
  std::string heartbeat_text_;

  std::atomic<bool> reachable_{true};
  std::atomic<std::int64_t> unreachable_since_ms_{0};

  std::mutex nodes_mutex_;
  std::unordered_map<std::string, std::uint32_t> node_of_;  // guarded by nodes_mutex_
  std::array<Node, kMaxNodes> nodes_;                       // names written under nodes_mutex_
  std::atomic<std::uint32_t> node_count_{1};                // index 0 is this node

  std::mutex presence_mutex_;
  // Every node's devices: looked up for every relay, without allocating.
  StringMap<ConnRef> where_;               // guarded by presence_mutex_
  StringMap<DeviceRecord> local_records_;  // this node's; guarded by presence_mutex_

  std::mutex out_mutex_;
  std::vector<std::string> out_;  // batches being gathered, by node; guarded by out_mutex_

  std::mutex pairing_mutex_;
  // The requests of this node's owners, and the rate limits of the joins
  // and codes asked for here.
  PairingBook book_;  // guarded by pairing_mutex_
  // This node's joiners' requests, by joiner fingerprint.
  StringMap<Join> joins_;  // guarded by pairing_mutex_
  // Requests that ended lately, so that a join sent again is not taken
  // for a new one.
  StringMap<SteadyTime> ended_;  // guarded by pairing_mutex_

  // Connections and logins per address, counted on this node.
  InMemorySignalState admission_;

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread heartbeat_;
};

}  // namespace corvane::signal
