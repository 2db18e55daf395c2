// SPDX-License-Identifier: Apache-2.0
// A service manager's end of the notify protocol for tests: a datagram socket
// bound where NOTIFY_SOCKET points (a path, or '@' and an abstract name).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace pbx::host::test {

class FakeManager {
 public:
  explicit FakeManager(const std::string& address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    if (address.empty() || address.size() >= sizeof at.sun_path) return;
    at.sun_family = AF_UNIX;
    std::memcpy(at.sun_path, address.data(), address.size());
    if (address[0] == '@') at.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), length) == 0;
  }
  ~FakeManager() { ::close(fd_); }
  bool bound() const { return bound_; }
  // Every datagram that arrived since the last call.
  std::vector<std::string> Received() {
    std::vector<std::string> got;
    char buffer[512];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;)
      got.emplace_back(buffer, static_cast<std::size_t>(n));
    return got;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace pbx::host::test
