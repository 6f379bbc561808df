// The server as a whole: its options, TLS context and shared state, one
// listening socket and thread per shard, start and orderly stop.
#include "server/net/signal_server.h"

#include <sodium.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <csignal>

#include "server/log/log.h"
#include "server/net/connection.h"
#include "server/net/server_impl.h"
#include "server/net/shard.h"

namespace corvane::signal {

using std::chrono::milliseconds;

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port; }

std::expected<std::unique_ptr<Server>, std::string> Server::create(ServerOptions options) {
  // A peer that vanishes mid-write must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (sodium_init() < 0) return std::unexpected("libsodium could not be initialised");

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  ServerOptions& o = impl->options;
  if (!o.ice) {
    auto ice = IceServers::create({});
    if (!ice) return std::unexpected(ice.error());
    o.ice = std::make_shared<const IceServers>(std::move(*ice));
  }
  impl->sweep_interval =
      std::min<milliseconds>({kMaxSweepInterval, o.login_timeout / 4, o.idle_timeout / 4,
                              o.ping_interval / 4, o.close_timeout / 2, o.handshake_timeout / 4});
  if (impl->sweep_interval < milliseconds(10)) impl->sweep_interval = milliseconds(10);
  auto random_below = [](std::uint32_t upper) { return randombytes_uniform(upper); };
  if (o.cluster.enabled()) {
    auto cluster = ClusterSignalState::create(o.cluster, o.limits, impl->clock, random_below);
    if (!cluster) return std::unexpected(cluster.error());
    impl->cluster = cluster->get();
    impl->state = std::move(*cluster);
    impl->sink = make_network_sink(*impl);
    for (std::size_t i = 0; i < kStateStrands; ++i)
      impl->strands.push_back(asio::make_strand(impl->work));
  } else {
    impl->state = std::make_unique<InMemorySignalState>(o.limits, impl->clock, random_below);
  }

  if (!o.plain) {
    auto ctx = create_server_tls_context(o.tls_cert_file, o.tls_key_file);
    if (!ctx) return std::unexpected(ctx.error());
    impl->tls = *ctx;
  }

  boost::system::error_code ec;
  const auto address = asio::ip::make_address(o.address, ec);
  if (ec) return std::unexpected("invalid listen address " + o.address);
  if (o.plain && !address.is_loopback()) {
    return std::unexpected("plain mode is allowed on a loopback address only");
  }
  const unsigned threads = std::max(1u, o.threads);
  for (unsigned i = 0; i < threads; ++i) {
    impl->shards.push_back(std::make_unique<Shard>(*impl, i, o.max_message_size));
  }
  tcp::endpoint endpoint(address, o.port);
  for (auto& shard : impl->shards) {
    // Each thread accepts on its own socket; the kernel spreads new
    // connections over them.
    tcp::acceptor acceptor(shard->ioc);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) {
      int one = 1;
      if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        ec.assign(errno, boost::system::system_category());
      }
    }
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(4096, ec);
    if (ec) {
      return std::unexpected("cannot listen on " + o.address + ":" +
                             std::to_string(endpoint.port()) + ": " + ec.message());
    }
    endpoint.port(acceptor.local_endpoint().port());
    shard->acceptor.emplace(std::move(acceptor));
  }
  impl->port = endpoint.port();
  impl->state->set_metrics(&impl->shared_metrics);
  if (!o.metrics_address.empty()) {
    // Its own socket and thread: a scrape never waits for, nor holds, an
    // I/O thread.
    auto listener = MetricsListener::create(o.metrics_address, o.metrics_port,
                                            [i = impl.get()] { return i->render_metrics(); });
    if (!listener) return std::unexpected(listener.error());
    impl->metrics_listener = std::move(*listener);
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::start() {
  std::lock_guard lock(impl_->stop_mutex);
  if (impl_->running.exchange(true)) return;
  if (impl_->cluster != nullptr) {
    impl_->work_guard.emplace(impl_->work.get_executor());
    for (int i = 0; i < kStateWorkers; ++i)
      impl_->workers.emplace_back([this] { impl_->work.run(); });
    impl_->cluster->start(*impl_->sink, [impl = impl_.get()](std::function<void()> task) {
      impl->on_worker(0, std::move(task));
    });
  }
  for (auto& shard : impl_->shards) {
    Shard* s = shard.get();
    asio::post(s->ioc, [s] {
      s->start_accept();
      s->arm_sweep();
    });
    s->thread = std::thread([s] {
      for (;;) {
        try {
          s->ioc.run();
          return;
        } catch (const std::exception& e) {
          // A bug in one handler must not take every device offline.
          log::error("handler-exception", {{"shard", s->index}, {"error", e.what()}});
        }
      }
    });
  }
  log::info("listening", {{"address", impl_->options.address},
                          {"port", impl_->port},
                          {"tls", impl_->tls != nullptr},
                          {"threads", impl_->shards.size()}});
  if (impl_->metrics_listener) impl_->metrics_listener->start();
}

void Server::stop() {
  std::lock_guard lock(impl_->stop_mutex);
  if (!impl_->running.exchange(false)) return;
  log::info("shutdown-begin", {{"connections", impl_->open_connections.load()}});
  if (impl_->metrics_listener) impl_->metrics_listener->stop();
  for (auto& shard : impl_->shards) {
    Shard* s = shard.get();
    asio::post(s->ioc, [s] {
      s->stopping = true;
      boost::system::error_code ignored;
      s->acceptor->close(ignored);
      std::vector<std::shared_ptr<Connection>> all;
      for (auto& [id, c] : s->conns) all.push_back(c);
      for (auto& c : all) c->shutdown();
    });
  }
  const auto until = std::chrono::steady_clock::now() + impl_->options.shutdown_grace;
  while (impl_->open_connections.load() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  for (auto& shard : impl_->shards) shard->ioc.stop();
  for (auto& shard : impl_->shards) {
    if (shard->thread.joinable()) shard->thread.join();
  }
  if (impl_->cluster != nullptr) {
    // What the closing connections left for the shared state (their
    // registrations) is done before NATS goes.
    impl_->work_guard.reset();
    for (auto& t : impl_->workers) t.join();
    impl_->workers.clear();
    impl_->cluster->stop();
  }
  log::info("shutdown-complete", {{"unclosed", impl_->open_connections.load()}});
}

Server::Stats Server::stats() const {
  std::uint64_t relayed = 0;
  for (const auto& shard : impl_->shards) {
    relayed +=
        shard->metrics.counters[static_cast<std::size_t>(metrics::Counter::kRelayedMessages)].load(
            std::memory_order_relaxed);
  }
  return {impl_->open_connections.load(), impl_->state->device_count(), relayed};
}

std::uint16_t Server::metrics_port() const {
  return impl_->metrics_listener ? impl_->metrics_listener->port() : 0;
}

std::string Server::Impl::render_metrics() {
  std::vector<const metrics::Block*> blocks;
  for (const auto& shard : shards) blocks.push_back(&shard->metrics);
  blocks.push_back(&shared_metrics);
  std::vector<metrics::Gauge> gauges;
  gauges.push_back({"open_connections", "Connections open now, all states",
                    static_cast<double>(open_connections.load(std::memory_order_relaxed))});
  gauges.push_back({"devices", "Devices logged in on this node now",
                    static_cast<double>(state->device_count())});
  gauges.push_back({"handshakes_in_progress", "Connections before the end of their upgrade",
                    static_cast<double>(handshakes.load(std::memory_order_relaxed))});
  gauges.push_back({"shards", "I/O threads", static_cast<double>(shards.size())});
  gauges.push_back({"cluster_enabled", "1 in cluster mode", cluster != nullptr ? 1.0 : 0.0});
  if (cluster != nullptr) {
    gauges.push_back({"cluster_nats_connected", "Cluster mode: 1 while NATS is reachable",
                      cluster->reachable() ? 1.0 : 0.0});
    gauges.push_back({"cluster_nats_unreachable_seconds",
                      "Cluster mode: how long NATS has been out of reach",
                      std::chrono::duration<double>(cluster->unreachable_for()).count()});
  }
  return metrics::render(blocks, gauges);
}

}  // namespace corvane::signal
