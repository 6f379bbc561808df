// The signaling client's per-message work, without the network: what the
// session spends on each frame the service relays (parse, checks, the
// signature of a relayed description, delivery to the interface) and what a
// command spends checking and signing a signal it sends.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/fakes.h"
#include "protocol/protocol.h"
#include "signaling_client/session_description.h"
#include "signaling_client/session_frames.h"

namespace corvane {
namespace {

const std::string kRequestId = "0123456789abcdef0123456789abcdef";
const std::string kFingerprint(64, 'a');

struct NullSink final : EventSink {
  std::expected<void, std::string> emit(std::string_view, std::string_view payload) override {
    benchmark::DoNotOptimize(payload.data());
    return {};
  }
};

// SDP as browsers write it: short CRLF-terminated lines.
std::string sdp_of_size(std::size_t bytes) {
  std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  int n = 0;
  while (sdp.size() < bytes) {
    sdp += "a=candidate:" + std::to_string(n++) +
           " 1 udp 2122260223 192.168.1.10 54321 typ host generation 0 network-id 1\r\n";
  }
  sdp.resize(bytes);
  return sdp;
}

std::string relayed(const PeerSignal& signal) {
  Json frame;
  frame["type"] = "relay";
  frame["fromFingerprint"] = kFingerprint;
  frame["message"] = peer_signal_json(signal);
  return frame.dump();
}

// Two devices' keys: the relayed offers below are signed by the sender for
// the receiver, and the handler checks them as the app does (the registry
// read aside: the keys are at hand).
const KeyPair kSender(std::array<unsigned char, 32>{1});
const KeyPair kReceiver(std::array<unsigned char, 32>{2});

std::string signed_by_sender(const PeerSignal& signal) {
  auto statement = build_session_description_statement(key_hash_of(kSender.public_key()),
                                                       key_hash_of(kReceiver.public_key()),
                                                       signal.type, signal.request_id, signal.text);
  return hex_encode(kSender.sign(statement.value()));
}

void handle_frames(benchmark::State& state, const std::string& frame) {
  FakeClock clock;
  FrameHandler frames(
      clock, [](const PairingFrame&) { return std::optional<std::string>(); }, {},
      [](std::string_view, PeerSignalType type, std::string_view request_id, std::string_view sdp,
         std::string_view signature) {
        return verify_session_description(kSender.public_key(), kReceiver.public_key(), type,
                                          request_id, sdp, signature);
      });
  NullSink sink;
  for (auto _ : state) {
    auto ending = frames.handle_text(frame, sink);
    benchmark::DoNotOptimize(ending);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_SessionFrameRelayedOffer40k(benchmark::State& state) {
  PeerSignal offer{PeerSignalType::kOffer, kRequestId, sdp_of_size(40000), false};
  offer.sdp_signature = signed_by_sender(offer);
  handle_frames(state, relayed(offer));
}
BENCHMARK(BM_SessionFrameRelayedOffer40k);

void BM_SessionFrameRelayedIceCandidate(benchmark::State& state) {
  const std::string candidate =
      R"({"candidate":"candidate:842163049 1 udp 1677729535 203.0.113.7 46154 typ srflx )"
      R"(raddr 0.0.0.0 rport 0 generation 0 ufrag sXcJ network-cost 999","sdpMid":"0",)"
      R"("sdpMLineIndex":0,"usernameFragment":"sXcJ"})";
  handle_frames(state, relayed({PeerSignalType::kIceCandidate, kRequestId, candidate, false}));
}
BENCHMARK(BM_SessionFrameRelayedIceCandidate);

void BM_OutgoingCheckSdp49152(benchmark::State& state) {
  const PeerSignal offer{PeerSignalType::kOffer, kRequestId, sdp_of_size(49152), false};
  for (auto _ : state) {
    auto checked = check_outgoing_signal(offer);
    benchmark::DoNotOptimize(checked);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * offer.text.size()));
}
BENCHMARK(BM_OutgoingCheckSdp49152);

// For scale: writing the relay message of that offer (a command does this
// after the check, before queueing).
void BM_WriteRelaySdp49152(benchmark::State& state) {
  const PeerSignal offer{PeerSignalType::kOffer, kRequestId, sdp_of_size(49152), false};
  for (auto _ : state) {
    auto text = write_relay(kFingerprint, offer);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteRelaySdp49152);

// What signing adds to sending an offer of that size.
void BM_SignSessionDescriptionSdp49152(benchmark::State& state) {
  const PeerSignal offer{PeerSignalType::kOffer, kRequestId, sdp_of_size(49152), false};
  for (auto _ : state) {
    auto signature = signed_by_sender(offer);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_SignSessionDescriptionSdp49152);

}  // namespace
}  // namespace corvane
