// From the HTTP upgrade to a logged-in device: the per-address admission,
// the challenge, the signed proof, and the registration of the device (with
// the probe of an earlier connection of the same device).
#include <sodium.h>
#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <cstring>

#include "device_identity/identity.h"
#include "server/shard.h"

namespace corvane::signal {

void Connection::on_request() {
  UpgradeVerdict verdict = http_->verdict(options().upgrade);
  http_.reset();
  if (verdict.kind != RequestKind::kWebSocket) {
    if (verdict.kind == RequestKind::kRefused) {
      spdlog::debug("event=http-refused conn={} addr={} reason=\"{}\"", id_, address_, verdict.reason);
    }
    send_response_and_close(verdict.response);
    return;
  }
  leave_handshake();
  websocket_ = true;
  if (!reserve(verdict.response.size())) return;
  outbuf_.append(verdict.response);
  if (!counted_) {
    // Behind a proxy every connection comes from the proxy: it counts
    // against the client address the proxy passes on, from here.
    if (!verdict.forwarded_address.empty()) {
      boost::system::error_code ec;
      const auto a = asio::ip::make_address(verdict.forwarded_address, ec);
      if (!ec) address_ = address_key(a);
    }
    counted_ = true;
    if (!state().open_connection(address_)) {
      spdlog::info("event=refused reason=connections-per-address addr={}", address_);
      fail_with("rate-limited", kClosePolicyViolation);
      return;
    }
  }
  if (!state().allow_login(address_)) {
    spdlog::info("event=refused reason=logins-per-address addr={}", address_);
    fail_with("rate-limited", kClosePolicyViolation);
    return;
  }
  randombytes_buf(nonce_.data(), nonce_.size());
  phase_ = Phase::kLogin;
  deadline_ = now() + options().login_timeout;
  queue_text(write_challenge(hex_encode(nonce_)));
}

void Connection::authenticate(std::size_t size) {
  auto message = shard_.reader.read(shard_.json_buf.data(), size);
  auto fail = [&](const char* why) {
    spdlog::info("event=login-failed conn={} addr={} reason={}", id_, address_, why);
    fail_with("authentication-failed", kClosePolicyViolation);
  };
  if (!message || message->kind != ClientMessageKind::kAuthenticate) return fail("not-authenticate");
  auto key = hex_decode(message->public_key);
  auto sig = hex_decode(message->signature);
  if (!key || key->size() != 32) return fail("public-key");
  if (!sig || sig->size() != 64) return fail("signature-form");
  auto device = verify_device(message->display_name, *key);
  if (!device) {
    return fail(device.error().kind == IdentityErrorKind::kDeviceNameInvalid ? "display-name"
                                                                             : "public-key");
  }
  // The device rules allow any printable name; another device's user must
  // not be shown one whose bidirectional controls make it read as
  // something else.
  if (has_bidi_control(device->display_name)) return fail("display-name");
  std::array<unsigned char, kAuthLabel.size() + 1 + kNonceBytes> statement{};
  std::memcpy(statement.data(), kAuthLabel.data(), kAuthLabel.size());
  statement[kAuthLabel.size()] = 0;
  std::memcpy(statement.data() + kAuthLabel.size() + 1, nonce_.data(), kNonceBytes);
  Signature signature;
  std::copy(sig->begin(), sig->end(), signature.begin());
  if (!verify_signature(device->public_key, statement, signature)) return fail("signature");
  // One nonce, one proof.
  sodium_memzero(nonce_.data(), nonce_.size());

  device_.fingerprint = fingerprint_of(device->public_key);
  device_.public_key = hex_encode(device->public_key);
  device_.display_name = device->display_name;
  phase_ = Phase::kRegistering;
  deadline_ = now() + 3 * options().probe_timeout + std::chrono::seconds(1);
  register_device();
}

void Connection::register_device() {
  auto holder = state().claim(device_, ref());
  if (!holder) {
    complete_login();
    return;
  }
  const ConnRef me = ref();
  const ConnRef old = *holder;
  asio::post(server().shard(old.shard).ioc, [&s = server().shard(old.shard), old, me] {
    if (auto c = s.find(old.id)) {
      c->probe(me);
    } else {
      // Gone from its thread but still registered: it is closing.
      auto& w = s.server.shard(me.shard);
      asio::post(w.ioc, [&w, me, old] {
        if (auto waiter = w.find(me.id)) waiter->on_probe_result(old, false);
      });
    }
  });
}

// The answer to our own probe of the device's earlier connection.
void Connection::on_probe_result(ConnRef old_conn, bool alive) {
  if (phase_ != Phase::kRegistering) return;
  if (alive) {
    spdlog::info("event=login-refused reason=device-already-connected conn={} device={}", id_,
                 short_fp(device_.fingerprint));
    fail_with("device-already-connected", kClosePolicyViolation);
    return;
  }
  Outbox out;
  if (state().take_over(device_, old_conn, ref(), out)) {
    asio::post(server().shard(old_conn.shard).ioc, [&s = server().shard(old_conn.shard), old_conn] {
      if (auto old = s.find(old_conn.id)) old->replaced();
    });
    server().deliver(shard_, out);
    spdlog::info("event=connection-replaced device={} old={} new={}",
                 short_fp(device_.fingerprint), old_conn.id, id_);
    complete_login();
  } else {
    register_device();  // the holder changed meanwhile: start over
  }
}

void Connection::complete_login() {
  registered_ = true;
  phase_ = Phase::kOpen;
  const SteadyTime t = now();
  last_ping_ = t;
  last_rx_ = t;
  bucket_ = TokenBucket(options().messages_per_second, t);
  inbound_messages_ = TokenBucket(options().inbound_messages_per_second, t);
  inbound_bytes_ = TokenBucket(inbound_bytes_capacity(), t);
  const std::string ice = options().ice->json_for(device_.fingerprint, shard_.server.clock.unix_seconds());
  std::string text = write_authenticated(device_.fingerprint, ice);
  queue_text(text);
  sodium_memzero(text.data(), text.size());
  spdlog::debug("event=login conn={} device={} addr={}", id_, short_fp(device_.fingerprint), address_);
}

}  // namespace corvane::signal
