// SPDX-License-Identifier: Apache-2.0
#include "pms/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace pbx::pms {
namespace {

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const auto& six = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &six.sin6_addr, text, sizeof text);
    if (IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) return std::string(text).substr(7);  // ::ffff:
  }
  return text;
}

// Resolves and runs `use` on each address until it gives a socket.
int EachAddress(const HostPort& endpoint, bool passive, std::string& error,
                const std::function<int(const addrinfo&)>& use) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint.port);
  const int rc = getaddrinfo(endpoint.host.empty() ? nullptr : endpoint.host.c_str(), port.c_str(),
                             &hints, &found);
  if (rc != 0) {
    error = gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
    fd = use(*at);
    if (fd < 0) error = std::strerror(errno);
  }
  freeaddrinfo(found);
  return fd;
}

}  // namespace

std::optional<HostPort> ParseHostPort(std::string_view text) {
  if (text.substr(0, 6) == "tcp://") text.remove_prefix(6);
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return HostPort{host, static_cast<std::uint16_t>(value)};
}

Instant SystemNow() {
  const auto steady = std::chrono::steady_clock::now().time_since_epoch();
  const std::time_t wall = std::time(nullptr);
  std::tm local{};
  localtime_r(&wall, &local);
  Instant now;
  now.ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady).count();
  now.local = DateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour,        local.tm_min,     local.tm_sec};
  return now;
}

namespace {

// connect(), waiting at most timeoutMs (0: as long as the system does); 0 or -1
// with errno set.
int ConnectWithin(int fd, const sockaddr* address, socklen_t length, int timeoutMs) {
  if (timeoutMs <= 0) return connect(fd, address, length);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  if (connect(fd, address, length) != 0) {
    if (errno != EINPROGRESS) return -1;
    pollfd wait{fd, POLLOUT, 0};
    const int ready = poll(&wait, 1, timeoutMs);
    if (ready <= 0) {
      errno = ready == 0 ? ETIMEDOUT : errno;
      return -1;
    }
    int failure = 0;
    socklen_t size = sizeof failure;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) return -1;
    if (failure != 0) {
      errno = failure;
      return -1;
    }
  }
  return fcntl(fd, F_SETFL, flags) == 0 ? 0 : -1;
}

}  // namespace

int ConnectTcp(const HostPort& to, std::string& error, int timeoutMs) {
  return EachAddress(to, false, error, [timeoutMs](const addrinfo& at) {
    const int fd = socket(at.ai_family, at.ai_socktype | SOCK_CLOEXEC, at.ai_protocol);
    if (fd < 0) return -1;
    if (ConnectWithin(fd, at.ai_addr, at.ai_addrlen, timeoutMs) != 0) {
      const int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  });
}

int ListenTcp(const HostPort& at, std::string& error) {
  return EachAddress(at, true, error, [](const addrinfo& address) {
    const int fd =
        socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, address.ai_addr, address.ai_addrlen) != 0 || listen(fd, 4) != 0) {
      const int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    return fd;
  });
}

int LocalPort(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return -1;
  if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  if (bound.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
  return -1;
}

void CloseSocket(int fd) {
  if (fd >= 0) close(fd);
}

int AcceptTcp(int listener, const std::vector<std::string>& allowed, int timeoutMs,
              std::string* peer, std::string* refused) {
  pollfd wait{listener, POLLIN, 0};
  if (poll(&wait, 1, timeoutMs) <= 0) return -1;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  const std::string from = AddressText(address);
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), from) == allowed.end()) {
    close(fd);
    if (refused) *refused = from;
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (peer) *peer = from;
  return fd;
}

namespace {

// Writes everything or fails.
bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

LoopResult RunConnection(int fd, Endpoint& endpoint, const std::atomic<bool>& stop,
                         const std::function<void(const Instant&)>& each, int maxWaitMs) {
  LoopResult result;
  endpoint.Connected(SystemNow());
  char buffer[4096];
  for (;;) {
    const std::string out = endpoint.TakeOutput();
    if (!out.empty()) {
      if (!WriteAll(fd, out)) {
        result.reason = "the write failed: " + std::string(std::strerror(errno));
        break;
      }
      endpoint.Written(SystemNow());
    }
    if (!endpoint.Open()) {
      result.reason = "the link was closed";
      break;
    }
    if (stop.load()) {
      result.reason = "stopped";
      break;
    }
    pollfd wait{fd, POLLIN, 0};
    const int ready = poll(&wait, 1, maxWaitMs);
    const Instant now = SystemNow();
    if (ready > 0) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        result.reason = n == 0 ? "the peer closed the connection" : std::strerror(errno);
        break;
      }
      endpoint.Receive(std::string_view(buffer, static_cast<std::size_t>(n)), now);
    }
    endpoint.Tick(now);
    if (each) each(now);
  }
  // What the endpoint still has to say (an LE) goes out if the socket takes it.
  const std::string last = endpoint.TakeOutput();
  if (!last.empty() && WriteAll(fd, last)) endpoint.Written(SystemNow());
  endpoint.Disconnected(SystemNow());
  close(fd);
  return result;
}

}  // namespace pbx::pms
