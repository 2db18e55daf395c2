// SPDX-License-Identifier: Apache-2.0
// Where the front desk listens: ADDR:PORT as given, and what it resolves to. An
// address counts as loopback by what it resolves to, never by how it is spelt.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

namespace pbx::host {

inline constexpr const char* kDefaultHttpListen = "127.0.0.1:8080";

struct ListenAddress {
  std::string host;
  int port = 0;  // 0: any free port
  bool loopback = true;
};

// ADDR:PORT, [::1]:PORT, NAME:PORT; the problem in words when it is not one or
// the name does not resolve.
std::optional<ListenAddress> ParseListen(const std::string& text, std::string& problem);

// The first address a host resolves to, with the port; false when it does not.
bool ResolveListen(const std::string& host, int port, sockaddr_storage& address, socklen_t& length);

// True for 127.0.0.0/8, ::1 and the IPv4-mapped 127/8.
bool IsLoopback(const sockaddr* address);

}  // namespace pbx::host
