// The service's settings: command-line flags (CLI11) and an optional TOML
// file with the same keys (--config PATH; flags win over the file), turned
// into the options the server runs with after every check that can be made
// before listening.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/limits.h"
#include "server/state/cluster/cluster_options.h"
#include "server/state/ice_servers.h"
#include "server/state/signal_state.h"
#include "server/wire/http_upgrade.h"

namespace corvane::signal {

// What the server runs with.
struct ServerOptions {
  std::string address;  // an IP address literal
  std::uint16_t port = 0;
  bool plain = false;
  std::string tls_cert_file;
  std::string tls_key_file;
  UpgradePolicy upgrade;
  std::shared_ptr<const IceServers> ice;
  StateLimits limits;
  std::uint32_t messages_per_second = 50;
  // What one device may receive from all senders together; beyond it the
  // sender hears "rate-limited". 0 switches a limit off. The byte budget
  // always lets one largest message through.
  std::uint32_t inbound_messages_per_second = 200;
  std::uint32_t inbound_bytes_per_second = 1024 * 1024;
  // Connections between accept and the end of the HTTP upgrade, all
  // addresses together (0: no cap). A handshake costs a TLS session and a
  // parser; this keeps a flood of slow openings from taking the memory and
  // descriptors that logged-in devices need.
  std::uint32_t max_handshakes = 2000;
  // Everything the service has queued for one connection and the peer has
  // not read yet. Relays beyond it are refused to their sender; the
  // service's own messages beyond it end the connection.
  std::size_t max_queued_bytes = 4 * 1024 * 1024;
  unsigned threads = 1;
  std::size_t max_message_size = kMaxSignalingMessageBytes;
  ClusterOptions cluster;
  // --metrics-listen: where Prometheus scrapes GET /metrics (plain HTTP);
  // empty: no metrics endpoint.
  std::string metrics_address;
  std::uint16_t metrics_port = 0;

  // Fixed by the protocol; tests shorten them.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds login_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds probe_timeout = std::chrono::seconds(3);
  std::chrono::milliseconds ping_interval = std::chrono::seconds(20);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds close_timeout = std::chrono::seconds(2);
  std::chrono::milliseconds shutdown_grace = std::chrono::seconds(5);
};

// As given by flags and file, before checks. The defaults are those the
// server, its state and the cluster run with when nobody sets them.
struct ServerConfig {
  std::string listen = "0.0.0.0:8443";
  std::string tls_cert;
  std::string tls_key;
  bool plain = false;
  std::vector<std::string> stun;
  std::vector<std::string> turn;
  std::string turn_secret_file;
  std::int64_t turn_ttl = IceSettings{}.turn_ttl.count();
  std::vector<std::string> allow_origin;
  std::string forwarded_header;
  std::uint32_t max_messages_per_second = ServerOptions{}.messages_per_second;
  std::uint32_t max_joins_per_device = StateLimits{}.joins_per_device_per_minute;
  std::uint32_t max_joins_per_address = StateLimits{}.joins_per_address_per_minute;
  std::uint32_t max_logins_per_address = StateLimits{}.logins_per_address_per_minute;
  std::uint32_t max_connections_per_address = StateLimits{}.connections_per_address;
  std::uint32_t max_creates_per_device = StateLimits{}.creates_per_device_per_minute;
  std::uint32_t max_creates_per_address = StateLimits{}.creates_per_address_per_minute;
  std::uint32_t max_inbound_messages_per_second = ServerOptions{}.inbound_messages_per_second;
  std::uint32_t max_inbound_bytes_per_second = ServerOptions{}.inbound_bytes_per_second;
  std::uint32_t max_handshakes = ServerOptions{}.max_handshakes;
  unsigned threads = 0;
  std::string log_level = "info";
  std::string log_format = "keyvalue";  // or json
  std::string metrics_listen;           // HOST:PORT; empty: no metrics endpoint
  // Cluster mode: the NATS servers every node shares (none: one node).
  std::vector<std::string> cluster_nats;
  std::string node_name;
  std::string cluster_nats_creds;
  std::string cluster_nats_ca;
  std::string cluster_nats_cert;
  std::string cluster_nats_key;
  std::uint32_t cluster_replicas = ClusterOptions{}.replicas;
  // --check-config: check the settings as the service would at start, say
  // whether they are usable and exit instead of serving.
  bool check_config = false;
};

struct ParseOutcome {
  std::optional<ServerConfig> config;  // nothing: exit with exit_code (help, bad flags)
  int exit_code = 0;
};

ParseOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                std::ostream& err);

// Checks the configuration and reads the TURN secret file.
std::expected<ServerOptions, std::string> build_options(const ServerConfig& config);

// Everything the service checks before it listens: build_options, then
// that the TLS certificate chain and key load and belong together. What it
// cannot know before it runs (a port taken, NATS unreachable) stays unsaid.
std::expected<ServerOptions, std::string> check_configuration(const ServerConfig& config);

// "HOST:PORT" with an IP literal (IPv6 in brackets) or "localhost"; the
// errors name the setting `option`.
std::expected<std::pair<std::string, std::uint16_t>, std::string> parse_listen(
    const std::string& text, std::string_view option = "--listen");

bool is_loopback_address(const std::string& address);

}  // namespace corvane::signal
