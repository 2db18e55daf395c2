// SPDX-License-Identifier: Apache-2.0
// The PMS link over TCP (POSIX sockets): connecting, listening with a list of the
// addresses allowed to connect, and the loop that drives an Endpoint over one
// connection. The loop blocks its thread; pbxhost gives it one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pms/clock.h"
#include "pms/endpoint.h"

namespace pbx::pms {

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
// "tcp://HOST:PORT" or "HOST:PORT" ("[::1]:PORT" for IPv6).
std::optional<HostPort> ParseHostPort(std::string_view text);

// The local wall clock and a steady count: the Instant of now.
Instant SystemNow();

// A connected socket, or -1 with the reason in error. A timeout (ms) gives up on
// an address that does not answer within it; 0 waits as long as the system does.
int ConnectTcp(const HostPort& to, std::string& error, int timeoutMs = 0);
// A listening socket, or -1 with the reason in error.
int ListenTcp(const HostPort& at, std::string& error);
// The port a socket is bound to (a listener at port 0 gets one), or -1.
int LocalPort(int fd);
void CloseSocket(int fd);
// The next connection from an allowed address (an empty list allows every one),
// or -1 when none came within timeoutMs. Refused peers are closed at once; their
// address goes into refused.
int AcceptTcp(int listener, const std::vector<std::string>& allowed, int timeoutMs,
              std::string* peer, std::string* refused);

struct LoopResult {
  std::string reason;  // why the connection ended
};

// Drives the endpoint over the socket until the connection closes, the endpoint
// closes it, or stop is set (then the caller ends the link first, if it wants
// to). `each` runs on every pass, at least every maxWaitMs: the place to feed the
// endpoint from other threads' queues. Closes the socket.
LoopResult RunConnection(int fd, Endpoint& endpoint, const std::atomic<bool>& stop,
                         const std::function<void(const Instant&)>& each, int maxWaitMs = 100);

}  // namespace pbx::pms
