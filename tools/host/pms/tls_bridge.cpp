// SPDX-License-Identifier: Apache-2.0
#include "host/pms/tls_bridge.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>

namespace pbx::host {
namespace {

constexpr int kHandshakeSeconds = 10;
// A TLS record begun and not finished in this long, or a write the PMS does not
// take: the connection is given up (the link then connects again).
constexpr int kStallSeconds = 10;

std::string LastError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "the peer closed the connection";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

bool IsAddress(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

void SetTimeout(int fd, int seconds) {
  timeval t{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

bool Readable(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

}  // namespace

struct TlsBridge::Ssl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Ssl() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

std::string TlsProblem(const PmsTls& tls, bool server) {
  if (!tls.on) return {};
  if (server && (tls.cert.empty() || tls.key.empty()))
    return "a PMS link that listens with TLS needs --pms-tls-cert and --pms-tls-key";
  if (tls.cert.empty() != tls.key.empty()) return "--pms-tls-cert and --pms-tls-key go together";
  for (const std::string* file : {&tls.ca, &tls.cert, &tls.key})
    if (!file->empty() && !Readable(*file)) return "cannot read " + *file;
  return {};
}

std::unique_ptr<TlsBridge> TlsBridge::Open(int tcp, bool server, const PmsTls& tls,
                                           const std::string& peerHost, std::string& error) {
  auto ssl = std::make_unique<Ssl>();
  ssl->ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  const auto fail = [&](const std::string& what) {
    error = what + ": " + LastError();
    close(tcp);
    return nullptr;
  };
  if (ssl->ctx == nullptr) return fail("TLS");
  SSL_CTX_set_min_proto_version(ssl->ctx, TLS1_2_VERSION);
  // A read that finds only a record of TLS's own (a TLS 1.3 session ticket) comes
  // back instead of waiting for data: the pump would otherwise sit in it while
  // bytes for the other direction wait, and the two ends wait for each other.
  SSL_CTX_clear_mode(ssl->ctx, SSL_MODE_AUTO_RETRY);
  if (!tls.cert.empty() &&
      (SSL_CTX_use_certificate_chain_file(ssl->ctx, tls.cert.c_str()) != 1 ||
       SSL_CTX_use_PrivateKey_file(ssl->ctx, tls.key.c_str(), SSL_FILETYPE_PEM) != 1)) {
    return fail("the PMS link's certificate " + tls.cert);
  }
  const bool verify = !server || !tls.ca.empty();
  if (verify) {
    const int loaded = tls.ca.empty()
                           ? SSL_CTX_set_default_verify_paths(ssl->ctx)
                           : SSL_CTX_load_verify_locations(ssl->ctx, tls.ca.c_str(), nullptr);
    if (loaded != 1) return fail("the CA file " + tls.ca);
    SSL_CTX_set_verify(ssl->ctx, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                       nullptr);
  }
  ssl->ssl = SSL_new(ssl->ctx);
  if (ssl->ssl == nullptr) return fail("TLS");
  if (!server) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl->ssl);
    if (IsAddress(peerHost)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, peerHost.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl->ssl, peerHost.c_str());
      X509_VERIFY_PARAM_set1_host(param, peerHost.c_str(), 0);
    }
  }
  SSL_set_fd(ssl->ssl, tcp);
  SetTimeout(tcp, kHandshakeSeconds);
  if ((server ? SSL_accept(ssl->ssl) : SSL_connect(ssl->ssl)) != 1) {
    const long verdict = SSL_get_verify_result(ssl->ssl);
    if (verdict != X509_V_OK) {
      error = std::string("the PMS's certificate: ") + X509_verify_cert_error_string(verdict);
      ERR_clear_error();
      close(tcp);
      return nullptr;
    }
    return fail("the TLS handshake");
  }
  SetTimeout(tcp, kStallSeconds);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail("socketpair");
  return std::unique_ptr<TlsBridge>(new TlsBridge(tcp, std::move(ssl), pair[0], pair[1]));
}

TlsBridge::TlsBridge(int tcp, std::unique_ptr<Ssl> ssl, int plain, int inner)
    : tcp_(tcp), ssl_(std::move(ssl)), plain_(plain), inner_(inner) {
  thread_ = std::thread([this] { Pump(); });
}

TlsBridge::~TlsBridge() {
  // The loop closed the plain end already; should it not have, the pump ends here.
  shutdown(inner_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  close(inner_);
  close(tcp_);
}

// Bytes both ways until either side ends (what TLS has read from the socket and
// not yet handed out counts as readable, though the socket then has nothing): the PMS's end (or a
// TLS failure) shuts the plain side, so the loop reads the end; the loop's close ends the TLS
// session.
void TlsBridge::Pump() {
  char buffer[4096];
  for (;;) {
    pollfd wait[2] = {{tcp_, POLLIN, 0}, {inner_, POLLIN, 0}};
    if (!SSL_has_pending(ssl_->ssl) && poll(wait, 2, 1000) < 0) break;
    if (SSL_has_pending(ssl_->ssl) || (wait[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const int n = SSL_read(ssl_->ssl, buffer, sizeof buffer);
      if (n <= 0) {
        const int why = SSL_get_error(ssl_->ssl, n);
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) continue;
        break;
      }
      if (send(inner_, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    if ((wait[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = recv(inner_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        SSL_shutdown(ssl_->ssl);
        break;
      }
      if (SSL_write(ssl_->ssl, buffer, static_cast<int>(n)) != n) break;
    }
  }
  shutdown(inner_, SHUT_RDWR);
}

}  // namespace pbx::host
