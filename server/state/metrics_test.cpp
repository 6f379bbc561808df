// The Prometheus text of the metrics blocks: every shard's counts summed,
// histograms cumulative with their sum and count.
#include "server/state/metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::signal::metrics {
namespace {

using namespace std::chrono_literals;

bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsRender, SumsTheBlocks) {
  Block a, b;
  a.add(Counter::kRelayedMessages, 3);
  b.add(Counter::kRelayedMessages, 4);
  b.add_shared(Counter::kRelayedBytes, 100);
  a.add(Refusal::kPeerUnavailable);
  b.add(Refusal::kPeerUnavailable, 2);
  a.add(LoginFailure::kSignature);
  a.move(ConnState::kCount, ConnState::kTls);
  a.move(ConnState::kTls, ConnState::kOpen);
  b.move(ConnState::kCount, ConnState::kOpen);
  const std::string text = render({&a, &b}, {{"devices", "Devices", 2}});
  EXPECT_TRUE(has_line(text, "corvane_signal_relayed_messages_total 7")) << text;
  EXPECT_TRUE(has_line(text, "corvane_signal_relayed_bytes_total 100"));
  EXPECT_TRUE(has_line(text, "corvane_signal_refusals_total{reason=\"peer-unavailable\"} 3"));
  EXPECT_TRUE(has_line(text, "corvane_signal_refusals_total{reason=\"rate-limited\"} 0"));
  EXPECT_TRUE(has_line(text, "corvane_signal_login_failures_total{reason=\"signature\"} 1"));
  EXPECT_TRUE(has_line(text, "corvane_signal_connections{state=\"open\"} 2"));
  EXPECT_TRUE(has_line(text, "corvane_signal_connections{state=\"tls\"} 0"));
  EXPECT_TRUE(has_line(text, "# TYPE corvane_signal_devices gauge"));
  EXPECT_TRUE(has_line(text, "corvane_signal_devices 2"));
}

TEST(MetricsRender, HistogramsAreCumulative) {
  Block a, b;
  a.observe(Histogram::kRelay, 5us);    // le 1e-05
  b.observe(Histogram::kRelay, 300us);  // le 0.0005
  b.observe(Histogram::kRelay, 2s);     // +Inf
  a.observe(Histogram::kHandshake, 20ms);
  const std::string text = render({&a, &b}, {});
  EXPECT_TRUE(has_line(text, "corvane_signal_relay_seconds_bucket{le=\"1e-05\"} 1")) << text;
  EXPECT_TRUE(has_line(text, "corvane_signal_relay_seconds_bucket{le=\"0.00025\"} 1"));
  EXPECT_TRUE(has_line(text, "corvane_signal_relay_seconds_bucket{le=\"0.0005\"} 2"));
  EXPECT_TRUE(has_line(text, "corvane_signal_relay_seconds_bucket{le=\"0.1\"} 2"));
  EXPECT_TRUE(has_line(text, "corvane_signal_relay_seconds_bucket{le=\"+Inf\"} 3"));
  EXPECT_TRUE(has_line(text, "corvane_signal_relay_seconds_count 3"));
  EXPECT_TRUE(has_line(text, "corvane_signal_relay_seconds_sum 2.000305"));
  EXPECT_TRUE(has_line(text, "corvane_signal_handshake_seconds_bucket{le=\"0.025\"} 1"));
  EXPECT_TRUE(has_line(text, "corvane_signal_handshake_seconds_bucket{le=\"0.01\"} 0"));
}

}  // namespace
}  // namespace corvane::signal::metrics
