// SPDX-License-Identifier: Apache-2.0
// The front desk on HTTP: the API and the board's files behind cpp-httplib (with
// OpenSSL for TLS), on a thread pool of its own. A loopback address may be served
// in plain HTTP; any other only with TLS and accounts, checked by the caller.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/desk/api.h"
#include "host/desk/tls_files.h"
#include "host/link/host.h"

namespace pbx::host {

inline constexpr const char* kDefaultHttpListen = "127.0.0.1:8080";

struct ListenAddress {
  std::string host;
  int port = 0;  // 0: any free port
  bool loopback = true;
};

// ADDR:PORT, [::1]:PORT; the problem in words when it is not one.
std::optional<ListenAddress> ParseListen(const std::string& text, std::string& problem);

// The phase as the API names it: "up", "failing", "port_closed" ...
const char* ApiPhaseName(LinkPhase phase);

class HttpServer {
 public:
  // webRoot: the directory of the board's files; empty: the API alone.
  HttpServer(Api& api, std::string webRoot, const std::optional<TlsFiles>& tls = std::nullopt);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts serving; the reason when the address cannot be bound.
  std::string Start(const ListenAddress& address);
  int port() const;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole desk of a running link: its own connection to the link's database,
// the API on it and the server.
class FrontDesk {
 public:
  // accounts: every request needs a login of one of them; none: open to loopback.
  FrontDesk(const std::string& databasePath, Host& host, std::function<CivilTime()> now,
            std::string webRoot, std::optional<Accounts> accounts,
            const std::optional<TlsFiles>& tls = std::nullopt, const DeskFiles& files = {});
  std::string Start(const ListenAddress& address) { return server_.Start(address); }
  int port() const { return server_.port(); }

 private:
  Store store_;
  std::optional<Accounts> accounts_;
  Api api_;
  HttpServer server_;
};

// The board's files: beside an installed pbxhost (../share/pbxhost/board), else
// the source tree's; empty when neither is there.
std::string DefaultBoardDirectory(const std::string& executableDirectory);

}  // namespace pbx::host
