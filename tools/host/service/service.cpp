// SPDX-License-Identifier: Apache-2.0
#include "host/service/service.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

namespace pbx::host {

ServiceNotifier::ServiceNotifier(const char* socketPath) {
  if (socketPath == nullptr || socketPath[0] == '\0') return;
  const std::string_view path(socketPath);
  // Only a path or an abstract name; sun_path must hold it.
  if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof(sockaddr_un::sun_path)) return;
  address_ = std::string(path);
  if (address_[0] == '@') address_[0] = '\0';
  // Non-blocking: a manager that does not read (its queue full) loses a message,
  // it never stops the main loop.
  fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

bool ServiceNotifier::Send(std::string_view state) {
  if (!fd_.valid()) return false;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, address_.data(), address_.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  const ssize_t sent = ::sendto(fd_.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&to), length);
  return sent == static_cast<ssize_t>(state.size());
}

std::optional<std::chrono::milliseconds> WatchdogInterval(const char* usec, const char* pid,
                                                          pid_t self) {
  const auto number = [](const char* text) -> std::optional<std::uint64_t> {
    if (text == nullptr || *text == '\0') return std::nullopt;
    std::uint64_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [at, error] = std::from_chars(text, end, value);
    if (error != std::errc() || at != end) return std::nullopt;
    return value;
  };
  const std::optional<std::uint64_t> micro = number(usec);
  if (!micro || *micro == 0) return std::nullopt;
  if (pid != nullptr && *pid != '\0' && number(pid) != static_cast<std::uint64_t>(self))
    return std::nullopt;
  return std::chrono::milliseconds(std::max<std::uint64_t>(*micro / 1000, 1));
}

std::int64_t ServiceReport::graceMs() const {
  return watchdog_ ? watchdog_->count() / 2 : 0;
}

void ServiceReport::Tick(std::int64_t nowMs, std::int64_t runs, const std::string& status,
                         std::int64_t linkAliveUntilMs) {
  if (!notifier_.active()) return;
  if (status != status_) {
    status_ = status;
    notifier_.Send("STATUS=" + status);
  }
  if (!ready_ && runs > 0) {
    ready_ = true;
    notifier_.Send("READY=1");
  }
  if (!watchdog_) return;
  const bool alive = nowMs <= linkAliveUntilMs + graceMs();
  const bool due = lastPingMs_ < 0 || nowMs - lastPingMs_ >= graceMs();
  if (alive && due) {
    lastPingMs_ = nowMs;
    notifier_.Send("WATCHDOG=1");
  }
}

void ServiceReport::Stopping() {
  if (notifier_.active()) notifier_.Send("STOPPING=1");
}

}  // namespace pbx::host
