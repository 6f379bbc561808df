// The I/O threads: accepting, the flush of every connection that has
// something to send, the reaping of closed connections, the inbox through
// which other threads hand over frames, and the periodic sweep of time
// limits and lapsed pairing state.
#include "server/shard.h"

#include <spdlog/spdlog.h>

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
  for (const InboxItem& item : drain_items) {
    auto it = conns.find(item.conn);
    if (it == conns.end()) continue;  // closed meanwhile
    it->second->queue_frame(std::string_view(drain_bytes.data() + item.offset, item.length));
  }
  drain_items.clear();
  drain_bytes.clear();
  // A burst can leave a large buffer behind; keep a moderate one.
  if (drain_bytes.capacity() > 1024 * 1024) std::string().swap(drain_bytes);
}

void Shard::start_accept() {
  acceptor->async_accept(ioc, [this](boost::system::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors or memory: wait a little instead of spinning.
      spdlog::warn("event=accept-failed shard={} error=\"{}\"", index, ec.message());
      auto timer = std::make_shared<asio::steady_timer>(ioc, milliseconds(100));
      timer->async_wait([this, timer](boost::system::error_code) {
        if (!stopping) start_accept();
      });
      return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    socket.native_non_blocking(true, ignored);
    const auto remote = socket.remote_endpoint(ignored);
    SSL* ssl = nullptr;
    if (server.tls != nullptr) {
      ssl = SSL_new(server.tls);
      if (ssl == nullptr) {
        start_accept();
        return;
      }
      SSL_set_accept_state(ssl);
    }
    const std::uint64_t id = server.next_id.fetch_add(1, std::memory_order_relaxed);
    auto conn = std::make_shared<Connection>(*this, id, std::move(socket), ssl, address_key(remote.address()));
    conns.emplace(id, conn);
    server.open_connections.fetch_add(1, std::memory_order_relaxed);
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
    outbox.clear();
    server.state->expire(outbox);
    server.deliver(*this, outbox);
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

void Server::Impl::deliver_frame(Shard& from, ConnRef to, std::string_view frame) {
  if (to.shard == from.index) {
    if (auto c = from.find(to.id)) c->queue_frame(frame);
    return;
  }
  Shard& target = shard(to.shard);
  bool post = false;
  {
    std::lock_guard lock(target.inbox_mutex);
    const std::size_t offset = target.inbox_bytes.size();
    target.inbox_bytes.append(frame);
    target.inbox_items.push_back({to.id, static_cast<std::uint32_t>(offset),
                                  static_cast<std::uint32_t>(frame.size())});
    post = !target.inbox_posted;
    target.inbox_posted = true;
  }
  if (post) asio::post(target.ioc, [&target] { target.drain_inbox(); });
}

}  // namespace corvane::signal
