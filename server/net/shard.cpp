// The I/O threads: accepting, the flush of every connection that has
// something to send, the reaping of closed connections, the inbox through
// which other threads hand over frames, and the periodic sweep of time
// limits and lapsed pairing state.
#include "server/log/log.h"
#include "server/net/connection.h"
#include "server/net/server_impl.h"
#include "server/net/shard.h"

#include <malloc.h>

#include <boost/asio/post.hpp>

namespace corvane::signal {

using std::chrono::milliseconds;

std::string address_key(const asio::ip::address& a) {
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return a.to_string();
}

std::string short_fp(std::string_view fingerprint) {
  return std::string(fingerprint.substr(0, 12));
}

void Shard::schedule_flush() {
  if (flush_posted) return;
  flush_posted = true;
  // Posted behind the handlers already queued, so that everything this
  // round of events produced for a connection leaves in one write.
  asio::post(ioc, [this] { flush_dirty(); });
}

void Shard::flush_dirty() {
  flush_posted = false;
  auto batch = std::move(dirty);
  dirty.clear();
  for (auto& c : batch) c->flush_if_dirty();
  // What this round produced for other nodes leaves as one batch each.
  if (server.cluster != nullptr) server.cluster->flush();
  if (dirty.empty() && dirty.capacity() < batch.capacity()) {
    batch.clear();
    dirty.swap(batch);  // keep the capacity
  }
}

void Shard::schedule_reap(std::shared_ptr<Connection> conn) {
  dead.push_back(std::move(conn));
  if (reap_posted) return;
  reap_posted = true;
  asio::post(ioc, [this] {
    reap_posted = false;
    for (auto& c : dead) conns.erase(c->ref().id);
    dead.clear();
  });
}

void Shard::drain_inbox() {
  {
    std::lock_guard lock(inbox_mutex);
    drain_bytes.swap(inbox_bytes);
    drain_items.swap(inbox_items);
    inbox_posted = false;
  }
  std::string refusal;
  SteadyTime drained_at{};
  for (const InboxItem& item : drain_items) {
    auto it = conns.find(item.conn);
    if (it == conns.end()) continue;  // closed meanwhile
    const std::string_view frame(drain_bytes.data() + item.offset, item.length);
    if (!item.relay_from) {
      it->second->queue_frame(frame);
      continue;
    }
    const auto verdict = it->second->admit_relay(frame.size());
    switch (verdict) {
      case Connection::RelayVerdict::kAdmitted:
        it->second->append_admitted(frame);
        // Relays from other nodes carry no time of ours.
        if (item.read_at != SteadyTime{}) {
          if (drained_at == SteadyTime{}) drained_at = server.clock.monotonic_now();
          metrics.observe(metrics::Histogram::kRelay, drained_at - item.read_at);
        }
        break;
      case Connection::RelayVerdict::kRefusedRate:
      case Connection::RelayVerdict::kRefusedQueue:
        metrics.add(verdict == Connection::RelayVerdict::kRefusedQueue
                        ? metrics::Refusal::kQueueOverflow
                        : metrics::Refusal::kInboundRateLimited);
        if (refusal.empty()) append_frame(refusal, Opcode::kText, write_error("rate-limited"));
        server.deliver_frame(*this, *item.relay_from, refusal);
        break;
      case Connection::RelayVerdict::kGone:
        break;
    }
  }
  drain_items.clear();
  drain_bytes.clear();
  // A burst can leave a large buffer behind; keep a moderate one.
  if (drain_bytes.capacity() > 1024 * 1024) std::string().swap(drain_bytes);
  if (drain_items.capacity() > 4096) std::vector<InboxItem>().swap(drain_items);
}

void Shard::on_accept_failed(const boost::system::error_code& ec) {
  // Out of descriptors or memory: back off, doubling the wait while it
  // lasts, instead of failing again at once. One log line per episode.
  accept_backoff = accept_backoff.count() == 0 ? kAcceptBackoffMin
                                               : std::min(2 * accept_backoff, kAcceptBackoffMax);
  if (accept_failures++ == 0) {
    log::warn("accept-failed", {{"shard", index}, {"error", ec.message()}});
  }
  auto timer = std::make_shared<asio::steady_timer>(ioc, accept_backoff);
  timer->async_wait([this, timer](boost::system::error_code) {
    if (!stopping) start_accept();
  });
}

void Shard::refuse_at_accept(tcp::socket& socket, const char* reason, const std::string& address) {
  boost::system::error_code ignored;
  socket.close(ignored);
  metrics.add(std::string_view(reason) == "handshakes-in-progress"
                  ? metrics::Refusal::kHandshakesInProgress
                  : metrics::Refusal::kConnectionsPerAddress);
  ++refusals_unlogged;
  const SteadyTime now = server.clock.monotonic_now();
  if (now - last_refusal_log >= std::chrono::seconds(1)) {
    log::info("refused", {{"reason", reason}, {"addr", address}, {"refused", refusals_unlogged}});
    last_refusal_log = now;
    refusals_unlogged = 0;
  }
}

void Shard::start_accept() {
  acceptor->async_accept(ioc, [this](boost::system::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      on_accept_failed(ec);
      return;
    }
    if (accept_failures != 0) {
      log::info("accept-resumed", {{"shard", index}, {"failures", accept_failures}});
      accept_failures = 0;
    }
    accept_backoff = milliseconds(0);
    boost::system::error_code ignored;
    const auto remote = socket.remote_endpoint(ignored);
    const std::string address = address_key(remote.address());
    // A connection counts from accept, before TLS: behind a proxy every
    // connection comes from the proxy, so there it counts against the
    // forwarded address once the upgrade names it.
    const bool count_now = server.options.upgrade.forwarded_header.empty();
    if (!server.begin_handshake()) {
      refuse_at_accept(socket, "handshakes-in-progress", address);
      start_accept();
      return;
    }
    if (count_now && !server.state->open_connection(address)) {
      server.state->close_connection(address);
      server.handshakes.fetch_sub(1, std::memory_order_relaxed);
      refuse_at_accept(socket, "connections-per-address", address);
      start_accept();
      return;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    socket.native_non_blocking(true, ignored);
    SSL* ssl = nullptr;
    if (server.tls != nullptr) ssl = SSL_new(server.tls);
    if (server.tls != nullptr && ssl == nullptr) {
      if (count_now) server.state->close_connection(address);
      server.handshakes.fetch_sub(1, std::memory_order_relaxed);
      socket.close(ignored);
      start_accept();
      return;
    }
    if (ssl != nullptr) SSL_set_accept_state(ssl);
    const std::uint64_t id = server.next_id.fetch_add(1, std::memory_order_relaxed);
    auto conn = std::make_shared<Connection>(*this, id, std::move(socket), ssl, address, count_now);
    conns.emplace(id, conn);
    metrics.add(metrics::Counter::kConnectionsAccepted);
    const std::uint64_t open = server.open_connections.fetch_add(1, std::memory_order_relaxed) + 1;
    std::uint64_t peak = server.connections_peak.load(std::memory_order_relaxed);
    while (open > peak && !server.connections_peak.compare_exchange_weak(peak, open)) {
    }
    conn->start(server.clock.monotonic_now());
    start_accept();
  });
}

void Shard::arm_sweep() {
  sweep_timer.expires_after(server.sweep_interval);
  sweep_timer.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    sweep();
    arm_sweep();
  });
}

void Shard::sweep() {
  const SteadyTime now = server.clock.monotonic_now();
  for (auto& [id, conn] : conns) conn->tick(now);
  if (index == 0 && now - last_expire >= std::chrono::seconds(1)) {
    last_expire = now;
    server.run_state(*this, 0, [](SignalState& state, Outbox& out) { state.expire(out); });
    server.trim_after_burst();
  }
  if (server.cluster != nullptr &&
      server.cluster->unreachable_for() >= server.options.cluster.unreachable_grace) {
    // Cut off from NATS for longer than a move to another NATS server
    // takes: the other nodes have given this one up, and its devices reach
    // nobody from here. They are told, and reconnect through the proxy.
    std::vector<std::shared_ptr<Connection>> open;
    for (auto& [id, conn] : conns) {
      if (conn->phase() == Connection::Phase::kOpen ||
          conn->phase() == Connection::Phase::kRegistering) {
        open.push_back(conn);
      }
    }
    if (!open.empty()) {
      log::warn("cluster-unreachable", {{"shard", index}, {"closing", open.size()}});
      metrics.add(metrics::Refusal::kTemporarilyUnavailable, open.size());
    }
    for (auto& c : open) c->fail_with("temporarily-unavailable", kCloseGoingAway);
  }
}

void Server::Impl::deliver(Shard& from, Outbox& out) {
  std::string frame;
  for (Outgoing& o : out) {
    frame.clear();
    append_frame(frame, Opcode::kText, o.text);
    deliver_frame(from, o.to, frame);
  }
  out.clear();
}

void Server::Impl::deliver_any(Outbox& out) {
  std::string frame;
  for (Outgoing& o : out) {
    frame.clear();
    append_frame(frame, Opcode::kText, o.text);
    if (o.to.node != 0) {
      cluster->send_text(o.to, frame);
      shared_metrics.add_shared(metrics::Counter::kClusterMessagesOut);
      shared_metrics.add_shared(metrics::Counter::kClusterBytesOut, frame.size());
    } else if (o.to.shard < shards.size()) {
      shard(o.to.shard).post_to_inbox(o.to.id, std::nullopt, [&frame](std::string& bytes) {
        bytes.append(frame);
      });
    }
  }
  out.clear();
  if (cluster != nullptr) cluster->flush();
}

void Server::Impl::deliver_frame(Shard& from, ConnRef to, std::string_view frame) {
  if (to.node != 0) {
    cluster->send_text(to, frame);
    from.metrics.add(metrics::Counter::kClusterMessagesOut);
    from.metrics.add(metrics::Counter::kClusterBytesOut, frame.size());
    from.schedule_flush();
    return;
  }
  if (to.shard == from.index) {
    if (auto c = from.find(to.id)) c->queue_frame(frame);
    return;
  }
  shard(to.shard).post_to_inbox(to.id, std::nullopt,
                                [frame](std::string& bytes) { bytes.append(frame); });
}

void Server::Impl::relay(Shard& from, Connection& sender, ConnRef to, std::string_view message_json,
                         SteadyTime read_at) {
  const std::string_view sender_fingerprint = sender.fingerprint();
  if (to.node != 0) {
    // The target's node decides, and answers the sender through this
    // node when it refuses.
    thread_local std::string frame;
    frame.clear();
    append_relay_frame(frame, sender_fingerprint, message_json);
    cluster->send_relay(to, sender.ref(), frame);
    from.metrics.add(metrics::Counter::kClusterMessagesOut);
    from.metrics.add(metrics::Counter::kClusterBytesOut, frame.size());
    if (frame.capacity() > 1024 * 1024) std::string().swap(frame);
    from.schedule_flush();
    return;
  }
  if (to.shard != from.index) {
    // The target's own thread decides, and answers the sender through
    // this thread's inbox when it refuses.
    shard(to.shard).post_to_inbox(
        to.id, sender.ref(),
        [&](std::string& bytes) { append_relay_frame(bytes, sender_fingerprint, message_json); },
        read_at);
    return;
  }
  auto target = from.find(to.id);
  if (!target) return;
  switch (target->admit_relay(relay_frame_size(sender_fingerprint, message_json))) {
    case Connection::RelayVerdict::kAdmitted:
      target->append_relay(sender_fingerprint, message_json);
      // On the same thread: read and queued in one go.
      from.metrics.observe(metrics::Histogram::kRelay, from.server.clock.monotonic_now() - read_at);
      break;
    case Connection::RelayVerdict::kRefusedRate:
      from.metrics.add(metrics::Refusal::kInboundRateLimited);
      sender.queue_text(write_error("rate-limited"));
      break;
    case Connection::RelayVerdict::kRefusedQueue:
      from.metrics.add(metrics::Refusal::kQueueOverflow);
      sender.queue_text(write_error("rate-limited"));
      break;
    case Connection::RelayVerdict::kGone:
      break;
  }
}

void Server::Impl::trim_after_burst() {
  const std::uint64_t now_open = open_connections.load(std::memory_order_relaxed);
  const std::uint64_t peak = connections_peak.load(std::memory_order_relaxed);
  if (peak < now_open + kTrimAfterClosed || now_open > peak / 2) return;
  malloc_trim(0);
  log::debug("memory-trimmed", {{"connections", now_open}, {"peak", peak}});
  // A burst in between raises the peak again; the next trim waits for it
  // to go as well.
  connections_peak.store(now_open, std::memory_order_relaxed);
}

bool Server::Impl::begin_handshake() {
  const std::uint32_t before = handshakes.fetch_add(1, std::memory_order_relaxed);
  if (options.max_handshakes == 0 || before < options.max_handshakes) return true;
  handshakes.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

}  // namespace corvane::signal

namespace corvane::signal {

// What other nodes send to this node's connections, handed to the threads
// that own them.
class NetworkSink final : public ClusterSink {
 public:
  explicit NetworkSink(Server::Impl& server) : server_(server) {}

  void relay_in(ConnRef target, ConnRef from, std::string_view frame) override {
    counted_in(frame);
    if (target.shard >= server_.shards.size()) return;
    server_.shard(target.shard).post_to_inbox(target.id, from, [frame](std::string& bytes) {
      bytes.append(frame);
    });
  }
  void text_in(ConnRef target, std::string_view frame) override {
    counted_in(frame);
    if (target.shard >= server_.shards.size()) return;
    server_.shard(target.shard).post_to_inbox(target.id, std::nullopt, [frame](std::string& bytes) {
      bytes.append(frame);
    });
  }
  void probe_in(ConnRef holder, ConnRef waiter) override {
    if (holder.shard >= server_.shards.size()) {
      server_.cluster->send_probe_result(waiter, holder, false);
      return;
    }
    Shard& s = server_.shard(holder.shard);
    asio::post(s.ioc, [&s, holder, waiter] {
      if (auto c = s.find(holder.id)) {
        c->probe(waiter);
      } else {
        s.server.cluster->send_probe_result(waiter, holder, false);
        s.schedule_flush();
      }
    });
  }
  void probe_result_in(ConnRef waiter, ConnRef holder, bool alive) override {
    on_connection(waiter, [holder, alive](Connection& c) { c.on_probe_result(holder, alive); });
  }
  void replaced_in(ConnRef conn) override {
    on_connection(conn, [](Connection& c) { c.replaced(); });
  }
  void deliver(Outbox& out) override { server_.deliver_any(out); }

 private:
  void counted_in(std::string_view frame) {
    server_.shared_metrics.add_shared(metrics::Counter::kClusterMessagesIn);
    server_.shared_metrics.add_shared(metrics::Counter::kClusterBytesIn, frame.size());
  }
  template <typename Fn>
  void on_connection(ConnRef ref, Fn fn) {
    if (ref.shard >= server_.shards.size()) return;
    Shard& s = server_.shard(ref.shard);
    asio::post(s.ioc, [&s, ref, fn] {
      if (auto c = s.find(ref.id)) fn(*c);
    });
  }

  Server::Impl& server_;
};

std::unique_ptr<ClusterSink> make_network_sink(Server::Impl& server) {
  return std::make_unique<NetworkSink>(server);
}

}  // namespace corvane::signal
