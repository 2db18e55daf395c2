// SPDX-License-Identifier: Apache-2.0
// The front desk on HTTP: the API and the board's files behind GNU libmicrohttpd
// (with GnuTLS for TLS). One epoll thread holds every connection; the API's
// requests run on a few workers of their own while their connections wait
// suspended, and the event streams wait suspended until there is something to
// send, so that no client, however slow or idle, holds a thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/desk/api.h"
#include "host/desk/desk_limits.h"
#include "host/desk/listen_address.h"
#include "host/desk/tls_files.h"

namespace pbx::host {

class HttpServer {
 public:
  // webRoot: the directory of the board's files; empty: the API alone.
  HttpServer(Api& api, std::string webRoot, const std::optional<TlsFiles>& tls = std::nullopt,
             DeskSettings settings = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts serving; the reason when it cannot.
  std::string Start(const ListenAddress& address);
  int port() const;
  // Ends every stream and request, then the server; idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The Host names a request to a desk on this address and port may give: the
// loopback literals and localhost on a loopback address, the address itself, and
// the names given; each with the port (and without it on 80 or 443).
std::vector<std::string> ServedHosts(const ListenAddress& address, int port, bool tls,
                                     const std::vector<std::string>& names);

}  // namespace pbx::host
