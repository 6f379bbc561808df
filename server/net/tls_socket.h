// TLS for the service's connections: OpenSSL straight over each connection's
// non-blocking socket, through a socket BIO of our own, and the one TLS
// context every connection of the process shares.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <expected>
#include <string>

namespace corvane::signal {

// OpenSSL's view of a connection's socket. Like the standard socket BIO,
// but it remembers whether the last read emptied the socket, which saves
// the one more read that would only answer "nothing there" (a system call
// per message when messages arrive one by one). Writes never raise SIGPIPE.
struct SocketBio {
  int fd = -1;
  bool drained = false;  // the last read returned less than asked for
};

// Puts `ssl` on `bio`'s socket; `bio` must outlive `ssl`.
void attach_socket_bio(SSL* ssl, SocketBio& bio);

// The text of OpenSSL's oldest queued error (the queue is cleared).
std::string ssl_error_text();

// The server context: certificate chain and key from PEM files, TLS 1.2 or
// later, no tickets, no session cache, record buffers released when idle.
std::expected<SSL_CTX*, std::string> create_server_tls_context(const std::string& cert_file,
                                                               const std::string& key_file);

}  // namespace corvane::signal
