// An I/O thread of the service (a "shard"): its io_context, its acceptor,
// the connections it owns and the inbox through which other threads hand
// it frames. Every connection belongs to one shard and is touched only by
// that shard's thread.
//
// Brings in Asio: include it only from the network side's own .cpp files.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/net/signal_server.h"
#include "server/state/metrics.h"
#include "server/state/rate_limiter.h"
#include "server/state/signal_types.h"
#include "server/wire/messages.h"

namespace corvane::signal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One TLS record's plaintext at most comes out of one SSL_read; plain
// sockets read larger chunks.
inline constexpr std::size_t kReadChunk = 64 * 1024;

// After a failed accept (no descriptors or memory left) the thread waits
// this long before it accepts again, doubling up to the maximum while it
// keeps failing: retrying at once would spin while the table is full.
inline constexpr std::chrono::milliseconds kAcceptBackoffMin{10};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

// The key the per-address limits count under: the address itself, or for
// IPv6 its /64 (one subscriber usually holds a whole /64).
std::string address_key(const asio::ip::address& a);

// A fingerprint's first digits, enough to follow a device through the log.
std::string short_fp(std::string_view fingerprint);

class Connection;

struct Shard {
  Shard(Server::Impl& server, std::uint32_t index, std::size_t max_message)
      : server(server), index(index), reader(max_message), sweep_timer(ioc) {
    read_buf.resize(kReadChunk);
    json_buf.resize(max_message + kMessagePadding);
  }

  Server::Impl& server;
  const std::uint32_t index;
  // This thread's counts: written by this thread only, read by the scrape.
  metrics::Block metrics;
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  // Everything below is touched by this shard's thread only, except the
  // inbox.
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> conns;
  std::vector<std::shared_ptr<Connection>> dirty;
  bool flush_posted = false;
  std::vector<std::shared_ptr<Connection>> dead;
  bool reap_posted = false;
  std::vector<char> read_buf;
  std::string json_buf;
  MessageReader reader;
  asio::steady_timer sweep_timer;
  SteadyTime last_expire{};
  bool stopping = false;
  std::chrono::milliseconds accept_backoff{0};
  std::uint64_t accept_failures = 0;
  // Refusals at accept are logged once a second with how many there were.
  SteadyTime last_refusal_log{};
  std::uint64_t refusals_unlogged = 0;

  // Frames from other shards: (connection, bytes) appended under the lock,
  // taken as a whole by one drain.
  struct InboxItem {
    std::uint64_t conn;
    std::uint32_t offset;
    std::uint32_t length;
    // For a relay: its sender, who hears "rate-limited" when the target
    // does not take it. Messages of the service itself have none.
    std::optional<ConnRef> relay_from;
    SteadyTime read_at;  // a relay: when its sender's thread read it
  };
  std::mutex inbox_mutex;
  std::string inbox_bytes;             // guarded by inbox_mutex
  std::vector<InboxItem> inbox_items;  // guarded by inbox_mutex
  bool inbox_posted = false;           // guarded by inbox_mutex
  std::string drain_bytes;
  std::vector<InboxItem> drain_items;

  std::shared_ptr<Connection> find(std::uint64_t id) {
    auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second;
  }
  // Appends one frame for connection `conn` of this shard (written by
  // `write` into the inbox bytes) and wakes the shard; any thread.
  template <typename Write>
  void post_to_inbox(std::uint64_t conn, std::optional<ConnRef> relay_from, Write&& write,
                     SteadyTime read_at = {});
  void schedule_flush();
  void flush_dirty();
  void schedule_reap(std::shared_ptr<Connection> conn);
  void drain_inbox();
  void start_accept();
  void on_accept_failed(const boost::system::error_code& ec);
  void refuse_at_accept(tcp::socket& socket, const char* reason, const std::string& address);
  void sweep();
  void arm_sweep();
};

template <typename Write>
void Shard::post_to_inbox(std::uint64_t conn, std::optional<ConnRef> relay_from, Write&& write,
                          SteadyTime read_at) {
  bool post = false;
  {
    std::lock_guard lock(inbox_mutex);
    const std::size_t offset = inbox_bytes.size();
    write(inbox_bytes);
    inbox_items.push_back({conn, static_cast<std::uint32_t>(offset),
                           static_cast<std::uint32_t>(inbox_bytes.size() - offset), relay_from,
                           read_at});
    post = !inbox_posted;
    inbox_posted = true;
  }
  if (post) asio::post(ioc, [this] { drain_inbox(); });
}

}  // namespace corvane::signal
