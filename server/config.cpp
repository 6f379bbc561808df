#include "server/config.h"

#include <CLI/CLI.hpp>
#include <sodium.h>
#include <toml++/toml.h>

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "server/log/log.h"
#include "server/net/tls_socket.h"

namespace corvane::signal {
namespace {

// Reads the TOML file for CLI11: every key of the top level (or of a
// table, as "table.key") becomes the flag of the same name; arrays feed
// repeatable flags.
class TomlConfigReader : public CLI::Config {
 public:
  std::string to_config(const CLI::App*, bool, bool, std::string) const override { return {}; }

  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
    std::ostringstream text;
    text << input.rdbuf();
    toml::table root;
    try {
      root = toml::parse(text.str());
    } catch (const toml::parse_error& e) {
      std::ostringstream where;
      where << e.source().begin;
      throw CLI::ConversionError("config file: " + std::string(e.description()) + " at " +
                                 where.str());
    }
    std::vector<CLI::ConfigItem> items;
    add_table(root, {}, items);
    return items;
  }

 private:
  static std::string scalar(const toml::node& node) {
    if (auto s = node.value<std::string>()) return *s;
    if (auto b = node.value_exact<bool>()) return *b ? "true" : "false";
    if (auto i = node.value_exact<std::int64_t>()) return std::to_string(*i);
    throw CLI::ConversionError("config file: only strings, integers and booleans are understood");
  }

  static void add_table(const toml::table& table, const std::vector<std::string>& parents,
                        std::vector<CLI::ConfigItem>& items) {
    for (const auto& [key, node] : table) {
      if (const auto* sub = node.as_table()) {
        auto next = parents;
        next.emplace_back(key.str());
        add_table(*sub, next, items);
        continue;
      }
      CLI::ConfigItem item;
      item.parents = parents;
      item.name = std::string(key.str());
      if (const auto* array = node.as_array()) {
        for (const auto& element : *array) item.inputs.push_back(scalar(element));
      } else {
        item.inputs.push_back(scalar(node));
      }
      items.push_back(std::move(item));
    }
  }
};

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

ParseOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                std::ostream& err) {
  ServerConfig c;
  CLI::App app{
      "corvane-signal: the Corvane signaling service. Devices log in with their Ed25519 key over "
      "a\n"
      "TLS WebSocket at /signal, relay peer signals to each other, pair by eight-digit codes and\n"
      "receive STUN/TURN servers with time-limited TURN credentials. /healthz answers 200.\n"
      "Every flag can also be set in the TOML file given with --config, under the same name.",
      "corvane-signal"};
  app.config_formatter(std::make_shared<TomlConfigReader>());
  app.set_config("--config", "", "Read settings from this TOML file (keys as the flag names)");
  app.set_version_flag("--version", "corvane-signal " CORVANE_VERSION);
  app.add_flag("--check-config", c.check_config,
               "Check the settings (and the certificate, key and secret files they name) as the "
               "service would at start, print OK or the reason, and exit: 0 when usable")
      ->configurable(false);
  app.allow_config_extras(CLI::config_extras_mode::error);
  app.get_formatter()->column_width(40);

  app.add_option("--listen", c.listen, "Address and port to listen on, HOST:PORT ([v6]:PORT)")
      ->capture_default_str();
  app.add_option("--tls-cert", c.tls_cert, "TLS certificate chain (PEM)");
  app.add_option("--tls-key", c.tls_key, "TLS private key (PEM)");
  app.add_flag("--plain", c.plain,
               "Serve plain WebSocket without TLS, for running behind a TLS reverse proxy; "
               "only on a loopback address");
  app.add_option("--stun", c.stun, "STUN URL handed to devices (repeatable)");
  app.add_option("--turn", c.turn,
                 "TURN URL handed to devices with a minted credential (repeatable)");
  app.add_option("--turn-secret-file", c.turn_secret_file,
                 "File holding the TURN shared secret (coturn static-auth-secret)");
  app.add_option("--turn-ttl", c.turn_ttl, "Lifetime of a minted TURN credential in seconds")
      ->capture_default_str();
  app.add_option("--allow-origin", c.allow_origin,
                 "Browser origin allowed to connect, e.g. https://app.example (repeatable); "
                 "requests with any other Origin header are refused");
  app.add_option("--forwarded-header", c.forwarded_header,
                 "In plain mode: header in which the reverse proxy passes the client address "
                 "(e.g. X-Forwarded-For); the entry the proxy added (right-most over all its "
                 "lines) is used for the per-address limits");
  app.add_option("--max-messages-per-second", c.max_messages_per_second,
                 "Messages a connection may send per second")
      ->capture_default_str();
  app.add_option("--max-joins-per-device", c.max_joins_per_device,
                 "Pairing joins a device may make per minute (0: no limit)")
      ->capture_default_str();
  app.add_option("--max-joins-per-address", c.max_joins_per_address,
                 "Pairing joins per source address per minute (0: no limit)")
      ->capture_default_str();
  app.add_option("--max-logins-per-address", c.max_logins_per_address,
                 "Logins per source address per minute (0: no limit)")
      ->capture_default_str();
  app.add_option("--max-connections-per-address", c.max_connections_per_address,
                 "Open connections per source address (0: no limit)")
      ->capture_default_str();
  app.add_option("--max-creates-per-device", c.max_creates_per_device,
                 "Pairing codes a device may ask for per minute (0: no limit)")
      ->capture_default_str();
  app.add_option("--max-creates-per-address", c.max_creates_per_address,
                 "Pairing codes per source address per minute (0: no limit)")
      ->capture_default_str();
  app.add_option(
         "--max-inbound-messages-per-second", c.max_inbound_messages_per_second,
         "Relayed messages one device may receive per second from all senders (0: no limit)")
      ->capture_default_str();
  app.add_option("--max-inbound-bytes-per-second", c.max_inbound_bytes_per_second,
                 "Relayed bytes one device may receive per second from all senders (0: no limit)")
      ->capture_default_str();
  app.add_option("--max-handshakes", c.max_handshakes,
                 "Connections in TLS or HTTP upgrade at once, all addresses together (0: no limit)")
      ->capture_default_str();
  app.add_option("--threads", c.threads, "I/O threads (0: one per CPU)")->capture_default_str();
  app.add_option("--cluster-nats", c.cluster_nats,
                 "Cluster mode: a NATS server shared by every node, nats://HOST:PORT or "
                 "tls://HOST:PORT (repeatable; without it the service runs as one node)");
  app.add_option(
      "--node-name", c.node_name,
      "Cluster mode: this node's name, unique in the cluster (letters, digits, - and _)");
  app.add_option("--cluster-nats-creds", c.cluster_nats_creds,
                 "Cluster mode: NATS credentials file (user JWT and seed)");
  app.add_option("--cluster-nats-ca", c.cluster_nats_ca,
                 "Cluster mode: CA certificates (PEM) that the NATS servers' TLS certificates are "
                 "checked against; implies TLS");
  app.add_option("--cluster-nats-cert", c.cluster_nats_cert,
                 "Cluster mode: client certificate (PEM) for NATS servers that ask for one");
  app.add_option("--cluster-nats-key", c.cluster_nats_key,
                 "Cluster mode: the client certificate's private key (PEM)");
  app.add_option("--cluster-replicas", c.cluster_replicas,
                 "Cluster mode: JetStream replicas of the shared pairing codes and presence")
      ->capture_default_str();
  app.add_option("--log-level", c.log_level, "trace, debug, info, warn, error or off")
      ->capture_default_str()
      ->check(CLI::IsMember({"trace", "debug", "info", "warn", "error", "critical", "off"}));
  app.add_option("--log-format", c.log_format,
                 "Log lines as keyvalue (key=value pairs) or json (one object per line)")
      ->capture_default_str()
      ->check(CLI::IsMember({"keyvalue", "json"}));
  app.add_option("--metrics-listen", c.metrics_listen,
                 "Serve Prometheus metrics (GET /metrics, plain HTTP) on this HOST:PORT, an "
                 "address apart from --listen (e.g. 127.0.0.1:9464); off when not set");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return {std::nullopt, app.exit(e, out, err)};
  }
  return {c, 0};
}

std::expected<ServerOptions, std::string> check_configuration(const ServerConfig& config) {
  auto options = build_options(config);
  if (!options || options->plain) return options;
  auto context = create_server_tls_context(options->tls_cert_file, options->tls_key_file);
  if (!context) return std::unexpected(context.error());
  SSL_CTX_free(*context);
  return options;
}

bool is_loopback_address(const std::string& address) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(address, ec);
  return !ec && a.is_loopback();
}

std::expected<std::pair<std::string, std::uint16_t>, std::string> parse_listen(
    const std::string& text, std::string_view option) {
  const std::string name(option);
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::unexpected(name + " must be HOST:PORT, not " + text);
  std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 ||
      port_text.empty()) {
    return std::unexpected(name + " has an invalid port: " + port_text);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(host, error);
  if (error) return std::unexpected(name + " host must be an IP address or localhost: " + host);
  return std::make_pair(address.to_string(), static_cast<std::uint16_t>(port));
}

std::expected<ServerOptions, std::string> build_options(const ServerConfig& c) {
  ServerOptions o;
  auto listen = parse_listen(c.listen);
  if (!listen) return std::unexpected(listen.error());
  o.address = listen->first;
  o.port = listen->second;
  o.plain = c.plain;
  if (c.plain) {
    // Without TLS the device keys' proofs and every relayed SDP would
    // cross the network in clear; plain mode exists only for a TLS proxy on
    // the same machine.
    if (!is_loopback_address(o.address)) {
      return std::unexpected(
          "--plain serves without TLS and is allowed on a loopback address only");
    }
    if (!c.tls_cert.empty() || !c.tls_key.empty()) {
      return std::unexpected("--plain cannot be combined with --tls-cert/--tls-key");
    }
  } else if (c.tls_cert.empty() || c.tls_key.empty()) {
    return std::unexpected("TLS needs --tls-cert and --tls-key (or --plain on loopback)");
  }
  if (!c.forwarded_header.empty() && !c.plain) {
    return std::unexpected("--forwarded-header is only trusted behind a local proxy (--plain)");
  }
  o.tls_cert_file = c.tls_cert;
  o.tls_key_file = c.tls_key;
  for (const auto& origin : c.allow_origin) {
    if (origin.empty() || origin.back() == '/' || origin.find("://") == std::string::npos) {
      return std::unexpected("--allow-origin takes an origin such as https://app.example, not " +
                             origin);
    }
    o.upgrade.allowed_origins.push_back(lower(origin));
  }
  o.upgrade.forwarded_header = c.forwarded_header;

  IceSettings ice;
  ice.stun_urls = c.stun;
  ice.turn_urls = c.turn;
  ice.turn_ttl = std::chrono::seconds(c.turn_ttl);
  if (!c.turn_secret_file.empty()) {
    std::ifstream file(c.turn_secret_file, std::ios::binary);
    if (!file) return std::unexpected("cannot read --turn-secret-file " + c.turn_secret_file);
    std::string secret((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    if (secret.empty()) return std::unexpected("--turn-secret-file is empty");
    ice.turn_secret = std::move(secret);
  } else if (!c.turn.empty()) {
    return std::unexpected("--turn needs --turn-secret-file");
  }
  auto servers = IceServers::create(std::move(ice));
  if (!servers) return std::unexpected(servers.error());
  o.ice = std::make_shared<const IceServers>(std::move(*servers));

  o.messages_per_second = c.max_messages_per_second;
  if (o.messages_per_second == 0)
    return std::unexpected("--max-messages-per-second must be at least 1");
  o.limits.joins_per_device_per_minute = c.max_joins_per_device;
  o.limits.joins_per_address_per_minute = c.max_joins_per_address;
  o.limits.logins_per_address_per_minute = c.max_logins_per_address;
  o.limits.connections_per_address = c.max_connections_per_address;
  o.limits.creates_per_device_per_minute = c.max_creates_per_device;
  o.limits.creates_per_address_per_minute = c.max_creates_per_address;
  o.inbound_messages_per_second = c.max_inbound_messages_per_second;
  o.inbound_bytes_per_second = c.max_inbound_bytes_per_second;
  o.max_handshakes = c.max_handshakes;
  o.threads = c.threads != 0 ? c.threads : std::max(1u, std::thread::hardware_concurrency());

  if (!c.metrics_listen.empty()) {
    auto metrics = parse_listen(c.metrics_listen, "--metrics-listen");
    if (!metrics) return std::unexpected(metrics.error());
    // Never the public port: the metrics are for the operator's monitoring
    // only. The same port on the same address, or on every address of
    // either, would be the public listener's.
    const auto unspecified = [](const std::string& a) { return a == "0.0.0.0" || a == "::"; };
    if (metrics->second != 0 && metrics->second == o.port &&
        (metrics->first == o.address || unspecified(metrics->first) || unspecified(o.address))) {
      return std::unexpected("--metrics-listen " + c.metrics_listen +
                             " is the public --listen address; metrics need an address of "
                             "their own");
    }
    o.metrics_address = metrics->first;
    o.metrics_port = metrics->second;
  }
  if (!log::parse_format(c.log_format)) {
    return std::unexpected("--log-format must be keyvalue or json, not " + c.log_format);
  }

  if (c.cluster_nats.empty()) {
    if (!c.node_name.empty() || !c.cluster_nats_creds.empty() || !c.cluster_nats_ca.empty() ||
        !c.cluster_nats_cert.empty() || !c.cluster_nats_key.empty()) {
      return std::unexpected("the cluster settings need --cluster-nats");
    }
    return o;
  }
  for (const auto& url : c.cluster_nats) {
    if (!url.starts_with("nats://") && !url.starts_with("tls://")) {
      return std::unexpected("--cluster-nats takes nats://HOST:PORT or tls://HOST:PORT URLs");
    }
  }
  if (c.node_name.empty() || c.node_name.size() > 32 ||
      c.node_name.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") !=
          std::string::npos) {
    return std::unexpected("cluster mode needs --node-name of up to 32 letters, digits, - and _");
  }
  if (c.cluster_nats_cert.empty() != c.cluster_nats_key.empty()) {
    return std::unexpected("--cluster-nats-cert and --cluster-nats-key go together");
  }
  for (const auto* file :
       {&c.cluster_nats_creds, &c.cluster_nats_ca, &c.cluster_nats_cert, &c.cluster_nats_key}) {
    if (!file->empty() && !std::ifstream(*file)) return std::unexpected("cannot read " + *file);
  }
  if (c.cluster_replicas < 1 || c.cluster_replicas > 5) {
    return std::unexpected("--cluster-replicas must be between 1 and 5");
  }
  o.cluster.nats_urls = c.cluster_nats;
  o.cluster.node_name = c.node_name;
  o.cluster.creds_file = c.cluster_nats_creds;
  o.cluster.ca_file = c.cluster_nats_ca;
  o.cluster.cert_file = c.cluster_nats_cert;
  o.cluster.key_file = c.cluster_nats_key;
  o.cluster.replicas = static_cast<int>(c.cluster_replicas);
  return o;
}

}  // namespace corvane::signal
