// From the HTTP upgrade to a logged-in device: the per-address admission,
// the challenge, the signed proof, and the registration of the device (with
// the probe of an earlier connection of the same device).
#include <sodium.h>

#include <boost/asio/post.hpp>
#include <cstring>

#include "device_identity/identity.h"
#include "server/log/log.h"
#include "server/net/connection.h"

namespace corvane::signal {

void Connection::on_request() {
  UpgradeVerdict verdict = http_->verdict(options().upgrade);
  http_.reset();
  if (verdict.kind != RequestKind::kWebSocket) {
    if (verdict.kind == RequestKind::kRefused) {
      log::debug("http-refused", {{"conn", id_}, {"addr", address_}, {"reason", verdict.reason}});
      refused(metrics::Refusal::kHttpRefused);
    }
    if (verdict.kind == RequestKind::kHealth && !server().healthy()) {
      // Cut off from the rest of the cluster: the proxy should send new
      // devices elsewhere.
      send_response_and_close(
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n"
          "Connection: close\r\n\r\nunavailable\n");
      return;
    }
    send_response_and_close(verdict.response);
    return;
  }
  leave_handshake();
  websocket_ = true;
  shard_.metrics.observe(metrics::Histogram::kHandshake, now() - accepted_at_);
  if (!reserve(verdict.response.size())) return;
  outbuf_.append(verdict.response);
  if (!server().healthy()) {
    // Cut off from the rest of the cluster: this node can reach nobody.
    refused(metrics::Refusal::kTemporarilyUnavailable);
    fail_with("temporarily-unavailable", kCloseGoingAway);
    return;
  }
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
      log::info("refused", {{"reason", "connections-per-address"}, {"addr", address_}});
      refused(metrics::Refusal::kConnectionsPerAddress);
      fail_with("rate-limited", kClosePolicyViolation);
      return;
    }
  }
  if (!state().allow_login(address_)) {
    log::info("refused", {{"reason", "logins-per-address"}, {"addr", address_}});
    refused(metrics::Refusal::kLoginsPerAddress);
    fail_with("rate-limited", kClosePolicyViolation);
    return;
  }
  randombytes_buf(nonce_.data(), nonce_.size());
  set_phase(Phase::kLogin);
  challenged_at_ = now();
  deadline_ = challenged_at_ + options().login_timeout;
  queue_text(write_challenge(hex_encode(nonce_)));
}

void Connection::authenticate(std::size_t size) {
  auto message = shard_.reader.read(shard_.json_buf.data(), size);
  using metrics::LoginFailure;
  auto fail = [&](LoginFailure why) {
    log::info("login-failed",
              {{"conn", id_}, {"addr", address_}, {"reason", metrics::name_of(why)}});
    login_failed(why);
    fail_with("authentication-failed", kClosePolicyViolation);
  };
  if (!message || message->kind != ClientMessageKind::kAuthenticate)
    return fail(LoginFailure::kNotAuthenticate);
  auto key = hex_decode(message->public_key);
  auto sig = hex_decode(message->signature);
  if (!key || key->size() != 32) return fail(LoginFailure::kPublicKey);
  if (!sig || sig->size() != 64) return fail(LoginFailure::kSignatureForm);
  auto device = verify_device(message->display_name, *key);
  if (!device) {
    return fail(device.error().kind == IdentityErrorKind::kDeviceNameInvalid
                    ? LoginFailure::kDisplayName
                    : LoginFailure::kPublicKey);
  }
  // The device rules allow any printable name; another device's user must
  // not be shown one whose bidirectional controls make it read as
  // something else.
  if (has_bidi_control(device->display_name)) return fail(LoginFailure::kDisplayName);
  std::array<unsigned char, kAuthLabel.size() + 1 + kNonceBytes> statement{};
  std::memcpy(statement.data(), kAuthLabel.data(), kAuthLabel.size());
  statement[kAuthLabel.size()] = 0;
  std::memcpy(statement.data() + kAuthLabel.size() + 1, nonce_.data(), kNonceBytes);
  Signature signature;
  std::copy(sig->begin(), sig->end(), signature.begin());
  if (!verify_signature(device->public_key, statement, signature)) {
    return fail(LoginFailure::kSignature);
  }
  // One nonce, one proof.
  sodium_memzero(nonce_.data(), nonce_.size());

  device_.fingerprint = fingerprint_of(device->public_key);
  device_.public_key = hex_encode(device->public_key);
  device_.display_name = device->display_name;
  set_phase(Phase::kRegistering);
  deadline_ = now() + 3 * options().probe_timeout + std::chrono::seconds(1);
  register_device();
}

void Connection::register_device() {
  if (server().cluster == nullptr) {
    on_claimed(state().claim(device_, ref()));
    return;
  }
  server().on_worker(id_, [&server = server(), &s = shard_, device = device_, me = ref()] {
    auto holder = server.state->claim(device, me);
    asio::post(s.ioc, [&server, &s, device, me, holder] {
      if (auto c = s.find(me.id); c && c->phase() == Phase::kRegistering) {
        c->on_claimed(holder);
      } else if (!holder) {
        // Gone while the claim was on its way: it must not stay registered.
        server.on_worker(me.id, [&server, device, me] {
          Outbox out;
          server.state->release(device.fingerprint, me, out);
          server.deliver_any(out);
        });
      }
    });
  });
}

void Connection::on_claimed(std::optional<ConnRef> holder) {
  if (!holder) {
    complete_login();
    return;
  }
  if (holder->node == kUnreachableNode) {
    log::warn("login-refused", {{"reason", "cluster-unreachable"}, {"conn", id_}});
    login_failed(metrics::LoginFailure::kClusterUnreachable);
    fail_with("temporarily-unavailable", kCloseGoingAway);
    return;
  }
  probe_holder(*holder);
}

void Connection::probe_holder(ConnRef old) {
  const ConnRef me = ref();
  if (old.node != 0) {
    // Its node pings it and answers us; without an answer in time, the
    // node is taken for gone and the device for free.
    server().cluster->send_probe(old, me);
    shard_.schedule_flush();
    remote_probe_pending_ = true;
    remote_probe_timer_ = std::make_unique<asio::steady_timer>(
        shard_.ioc, options().probe_timeout + std::chrono::seconds(1));
    remote_probe_timer_->async_wait([self = shared_from_this(), old](boost::system::error_code ec) {
      if (!ec && self->remote_probe_pending_) self->on_probe_result(old, false);
    });
    return;
  }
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
  if (old_conn.node != 0) {
    if (!remote_probe_pending_) return;  // answered already
    remote_probe_pending_ = false;
    if (remote_probe_timer_) remote_probe_timer_->cancel();
  }
  if (alive) {
    log::info("login-refused", {{"reason", "device-already-connected"},
                                {"conn", id_},
                                {"device", short_fp(device_.fingerprint)}});
    login_failed(metrics::LoginFailure::kDeviceAlreadyConnected);
    fail_with("device-already-connected", kClosePolicyViolation);
    return;
  }
  if (server().cluster == nullptr) {
    Outbox out;
    const bool taken = state().take_over(device_, old_conn, ref(), out);
    on_taken_over(old_conn, taken, out);
    return;
  }
  server().on_worker(id_, [&server = server(), &s = shard_, device = device_, me = ref(),
                           old_conn] {
    Outbox out;
    const bool taken = server.state->take_over(device, old_conn, me, out);
    asio::post(s.ioc, [&server, &s, device, me, old_conn, taken, out = std::move(out)]() mutable {
      if (auto c = s.find(me.id); c && c->phase() == Phase::kRegistering) {
        c->on_taken_over(old_conn, taken, out);
        return;
      }
      server.deliver(s, out);
      if (taken) {
        server.on_worker(me.id, [&server, device, me] {
          Outbox gone;
          server.state->release(device.fingerprint, me, gone);
          server.deliver_any(gone);
        });
      }
    });
  });
}

void Connection::on_taken_over(ConnRef old_conn, bool taken, Outbox& out) {
  if (!taken) {
    register_device();  // the holder changed meanwhile: start over
    return;
  }
  if (old_conn.node != 0) {
    server().cluster->send_replaced(old_conn);
    shard_.schedule_flush();
  } else {
    asio::post(server().shard(old_conn.shard).ioc, [&s = server().shard(old_conn.shard), old_conn] {
      if (auto old = s.find(old_conn.id)) old->replaced();
    });
  }
  server().deliver(shard_, out);
  log::info("connection-replaced",
            {{"device", short_fp(device_.fingerprint)}, {"old", old_conn.id}, {"new", id_}});
  complete_login();
}

void Connection::complete_login() {
  registered_ = true;
  set_phase(Phase::kOpen);
  const SteadyTime t = now();
  last_ping_ = t;
  last_rx_ = t;
  bucket_ = TokenBucket(options().messages_per_second, t);
  inbound_messages_ = TokenBucket(options().inbound_messages_per_second, t);
  inbound_bytes_ = TokenBucket(inbound_bytes_capacity(), t);
  const std::string ice =
      options().ice->json_for(device_.fingerprint, shard_.server.clock.unix_seconds());
  std::string text = write_authenticated(device_.fingerprint, ice);
  queue_text(text);
  sodium_memzero(text.data(), text.size());
  shard_.metrics.add(metrics::Counter::kLogins);
  shard_.metrics.observe(metrics::Histogram::kLogin, t - challenged_at_);
  log::debug("login",
             {{"conn", id_}, {"device", short_fp(device_.fingerprint)}, {"addr", address_}});
}

}  // namespace corvane::signal
