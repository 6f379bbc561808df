#include "server/net/tls_socket.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>

namespace corvane::signal {
namespace {

int socket_bio_read(BIO* bio, char* buf, std::size_t size, std::size_t* read) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(s->fd, buf, size, 0);
  if (n > 0) {
    s->drained = static_cast<std::size_t>(n) < size;
    *read = static_cast<std::size_t>(n);
    return 1;
  }
  s->drained = true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return 0;
}

int socket_bio_write(BIO* bio, const char* buf, std::size_t size, std::size_t* written) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(s->fd, buf, size, MSG_NOSIGNAL);
  if (n > 0) {
    *written = static_cast<std::size_t>(n);
    return 1;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return 0;
}

long socket_bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane-socket");
    BIO_meth_set_read_ex(m, socket_bio_read);
    BIO_meth_set_write_ex(m, socket_bio_write);
    BIO_meth_set_ctrl(m, socket_bio_ctrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

}  // namespace

void attach_socket_bio(SSL* ssl, SocketBio& socket) {
  BIO* bio = BIO_new(socket_bio_method());
  BIO_set_data(bio, &socket);
  SSL_set_bio(ssl, bio, bio);
}

std::string ssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::expected<SSL_CTX*, std::string> create_server_tls_context(const std::string& cert_file,
                                                               const std::string& key_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return std::unexpected("TLS context: " + ssl_error_text());
  auto fail = [ctx](std::string why) {
    SSL_CTX_free(ctx);
    return std::unexpected(std::move(why));
  };
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Release the record buffers (about 34 KiB) whenever a connection has
  // nothing in flight: most connections are idle most of the time.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION);
  // Devices keep one long connection; resumption would only cost memory
  // for a session cache.
  SSL_CTX_set_num_tickets(ctx, 0);
  // Read whatever the socket holds in one system call instead of two per
  // record (header, then body): a busy connection brings many records.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    return fail("cannot load --tls-cert " + cert_file + ": " + ssl_error_text());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return fail("cannot load --tls-key " + key_file + ": " + ssl_error_text());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) return fail("--tls-key does not match --tls-cert");
  return ctx;
}

}  // namespace corvane::signal
