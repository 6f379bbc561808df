#include "server/state/metrics.h"

#include <cstdio>

namespace corvane::signal::metrics {
namespace {

constexpr std::string_view kPrefix = "corvane_signal_";

const std::array<double, 13>& bounds_of(Histogram h) {
  return h == Histogram::kRelay ? kRelayBuckets : kHandshakeBuckets;
}

std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(kPrefix).append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(kPrefix).append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, std::string_view labels, std::string value) {
  out.append(kPrefix).append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

template <typename Array>
std::uint64_t sum(const std::vector<const Block*>& blocks, Array Block::*member, std::size_t i) {
  std::uint64_t total = 0;
  for (const Block* b : blocks)
    total += static_cast<std::uint64_t>((b->*member)[i].load(std::memory_order_relaxed));
  return total;
}

void counter(std::string& out, const std::vector<const Block*>& blocks, Counter c,
             std::string_view name, std::string_view help) {
  header(out, name, "counter", help);
  sample(out, name, {}, std::to_string(sum(blocks, &Block::counters, static_cast<std::size_t>(c))));
}

}  // namespace

std::string_view name_of(LoginFailure f) {
  switch (f) {
    case LoginFailure::kNotAuthenticate:
      return "not-authenticate";
    case LoginFailure::kPublicKey:
      return "public-key";
    case LoginFailure::kSignatureForm:
      return "signature-form";
    case LoginFailure::kDisplayName:
      return "display-name";
    case LoginFailure::kSignature:
      return "signature";
    case LoginFailure::kTimeout:
      return "timeout";
    case LoginFailure::kDeviceAlreadyConnected:
      return "device-already-connected";
    case LoginFailure::kClusterUnreachable:
      return "cluster-unreachable";
    case LoginFailure::kCount:
      break;
  }
  return "unknown";
}

std::string_view name_of(Refusal r) {
  switch (r) {
    case Refusal::kRateLimited:
      return "rate-limited";
    case Refusal::kInboundRateLimited:
      return "inbound-rate-limited";
    case Refusal::kQueueOverflow:
      return "queue-overflow";
    case Refusal::kPeerUnavailable:
      return "peer-unavailable";
    case Refusal::kInvalidMessage:
      return "invalid-message";
    case Refusal::kUnknownMessage:
      return "unknown-message";
    case Refusal::kConnectionsPerAddress:
      return "connections-per-address";
    case Refusal::kLoginsPerAddress:
      return "logins-per-address";
    case Refusal::kHandshakesInProgress:
      return "handshakes-in-progress";
    case Refusal::kTemporarilyUnavailable:
      return "temporarily-unavailable";
    case Refusal::kHttpRefused:
      return "http-refused";
    case Refusal::kProtocolError:
      return "protocol-error";
    case Refusal::kCount:
      break;
  }
  return "unknown";
}

std::string_view name_of(ConnState s) {
  switch (s) {
    case ConnState::kTls:
      return "tls";
    case ConnState::kHttp:
      return "http";
    case ConnState::kLogin:
      return "login";
    case ConnState::kRegistering:
      return "registering";
    case ConnState::kOpen:
      return "open";
    case ConnState::kClosing:
      return "closing";
    case ConnState::kCount:
      break;
  }
  return "unknown";
}

void Block::observe(Histogram h, std::chrono::nanoseconds elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const auto& bounds = bounds_of(h);
  std::size_t i = 0;
  while (i < bounds.size() && seconds > bounds[i]) ++i;
  Hist& hist = histograms[static_cast<std::size_t>(h)];
  bump(hist.buckets[i], 1);
  bump(hist.sum_ns, static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count()));
}

std::string render(const std::vector<const Block*>& blocks, const std::vector<Gauge>& gauges) {
  std::string out;
  out.reserve(8192);

  header(out, "connections", "gauge", "Connections open now, by state");
  for (std::size_t i = 0; i < count_of<ConnState>(); ++i) {
    std::int64_t total = 0;
    for (const Block* b : blocks) total += b->states[i].load(std::memory_order_relaxed);
    sample(out, "connections", "state=\"" + std::string(name_of(static_cast<ConnState>(i))) + "\"",
           std::to_string(total < 0 ? 0 : total));
  }
  counter(out, blocks, Counter::kConnectionsAccepted, "connections_accepted_total",
          "Connections accepted since start");
  counter(out, blocks, Counter::kLogins, "logins_total", "Devices logged in since start");
  header(out, "login_failures_total", "counter", "Logins that failed, by reason");
  for (std::size_t i = 0; i < count_of<LoginFailure>(); ++i) {
    sample(out, "login_failures_total",
           "reason=\"" + std::string(name_of(static_cast<LoginFailure>(i))) + "\"",
           std::to_string(sum(blocks, &Block::login_failures, i)));
  }
  counter(out, blocks, Counter::kRelayedMessages, "relayed_messages_total",
          "Relay messages accepted from senders for devices online");
  counter(out, blocks, Counter::kRelayedBytes, "relayed_bytes_total",
          "Bytes of the relayed messages (their JSON)");
  header(out, "refusals_total", "counter", "Requests refused, by reason");
  for (std::size_t i = 0; i < count_of<Refusal>(); ++i) {
    sample(out, "refusals_total",
           "reason=\"" + std::string(name_of(static_cast<Refusal>(i))) + "\"",
           std::to_string(sum(blocks, &Block::refusals, i)));
  }
  counter(out, blocks, Counter::kPairingCodesIssued, "pairing_codes_issued_total",
          "Pairing codes handed to their owners");
  counter(out, blocks, Counter::kPairingJoined, "pairing_codes_joined_total",
          "Pairing codes joined (a request opened on the owner's side)");
  counter(out, blocks, Counter::kPairingExpired, "pairing_requests_expired_total",
          "Pairing requests whose time ran out before a decision");
  counter(out, blocks, Counter::kClusterMessagesOut, "cluster_messages_out_total",
          "Cluster mode: frames sent to devices on other nodes");
  counter(out, blocks, Counter::kClusterBytesOut, "cluster_bytes_out_total",
          "Cluster mode: bytes of the frames sent to other nodes");
  counter(out, blocks, Counter::kClusterMessagesIn, "cluster_messages_in_total",
          "Cluster mode: frames from other nodes for devices here");
  counter(out, blocks, Counter::kClusterBytesIn, "cluster_bytes_in_total",
          "Cluster mode: bytes of the frames from other nodes");

  struct HistName {
    Histogram h;
    std::string_view name;
    std::string_view help;
  };
  for (const HistName& hn :
       {HistName{Histogram::kHandshake, "handshake_seconds",
                 "Accept to the end of the WebSocket upgrade (TCP, TLS, HTTP)"},
        HistName{Histogram::kLogin, "login_seconds", "Challenge sent to the device logged in"},
        HistName{Histogram::kRelay, "relay_seconds",
                 "A relayed message read to its place in the target's queue"}}) {
    header(out, hn.name, "histogram", hn.help);
    const auto& bounds = bounds_of(hn.h);
    const std::size_t h = static_cast<std::size_t>(hn.h);
    std::uint64_t cumulative = 0;
    std::uint64_t sum_ns = 0;
    for (const Block* b : blocks) sum_ns += b->histograms[h].sum_ns.load(std::memory_order_relaxed);
    const std::string bucket = std::string(hn.name) + "_bucket";
    for (std::size_t i = 0; i < kBuckets; ++i) {
      for (const Block* b : blocks) {
        cumulative += b->histograms[h].buckets[i].load(std::memory_order_relaxed);
      }
      const std::string le = i < bounds.size() ? number(bounds[i]) : "+Inf";
      sample(out, bucket, "le=\"" + le + "\"", std::to_string(cumulative));
    }
    sample(out, std::string(hn.name) + "_sum", {}, number(static_cast<double>(sum_ns) / 1e9));
    sample(out, std::string(hn.name) + "_count", {}, std::to_string(cumulative));
  }

  for (const Gauge& g : gauges) {
    header(out, g.name, "gauge", g.help);
    sample(out, g.name, {}, number(g.value));
  }
  return out;
}

}  // namespace corvane::signal::metrics
