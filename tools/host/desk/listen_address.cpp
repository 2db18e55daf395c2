// SPDX-License-Identifier: Apache-2.0
#include "host/desk/listen_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace pbx::host {

namespace {

// Every address the host resolves to, to the visitor; false when none.
template <typename Visit>
bool Resolve(const std::string& host, int port, Visit visit) {
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return false;
  bool any = false;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // A skipped family does not count as found, so a host with no IPv4 or IPv6 address gives
    // false.
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    any = true;
    if (!visit(a->ai_addr, a->ai_addrlen)) break;
  }
  // The addresses die here: a visitor must copy what it wants to keep.
  freeaddrinfo(found);
  return any;
}

}  // namespace

bool IsLoopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

bool ResolveListen(const std::string& host, int port, sockaddr_storage& address,
                   socklen_t& length) {
  return Resolve(host, port, [&](const sockaddr* a, socklen_t size) {
    // sockaddr_storage has room for either family; when nothing resolves, address and length stay
    // untouched.
    std::memcpy(&address, a, size);
    length = size;
    return false;  // the first will do
  });
}

std::optional<ListenAddress> ParseListen(const std::string& text, std::string& problem) {
  // The last colon splits, since an IPv6 host has its own: [::1]:8080 gives [::1] and 8080, and
  // the brackets come off below.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    problem = "--http-listen must be ADDR:PORT, e.g. 127.0.0.1:8080, not '" + text + "'";
    return std::nullopt;
  }
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string port = text.substr(colon + 1);
  // The order matters: with the length and digits checked first, std::stoi cannot throw; 99999
  // gets that far and fails the range.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    problem = "the port of --http-listen must be 0 to 65535, not '" + port + "'";
    return std::nullopt;
  }
  // Loopback only when every address the name stands for is: a name that also
  // resolves to an outside address would be served there too.
  bool loopback = true;
  // Port 0 is a placeholder, as only the addresses count here. Returning true visits them all, and
  // one outside address leaves loopback false for good.
  if (!Resolve(host, 0, [&](const sockaddr* a, socklen_t) {
        loopback = loopback && IsLoopback(a);
        return true;
      })) {
    problem = "--http-listen: '" + host + "' is not an address or a name that resolves";
    return std::nullopt;
  }
  return ListenAddress{host, std::stoi(port), loopback};
}

}  // namespace pbx::host
