// SPDX-License-Identifier: Apache-2.0
// A plain HTTP/1.1 client on loopback for the desk's tests: raw requests (so that
// a test can send what no library would), answers read to the end, and streams
// read until a text arrives. Every read is bounded in time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <string>

namespace pbx::host::test {

struct HttpReply {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A connection from the given loopback address (127.0.0.1 unless told); -1 when
// refused.
inline int ConnectTo(int port, const char* from = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the text is in what was read, the peer closes or the time is up.
inline std::string ReadUntil(int fd, const std::string& wanted, std::chrono::milliseconds limit,
                             std::string read = {}) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buffer[16384];
  while (wanted.empty() || read.find(wanted) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    read.append(buffer, static_cast<std::size_t>(n));
  }
  return read;
}

// The status, headers and (de-chunked) body of an answer read whole.
inline HttpReply ParseReply(const std::string& raw) {
  HttpReply reply;
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return reply;
  reply.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  std::size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    const std::size_t next = raw.find("\r\n", line);
    const std::string text = raw.substr(line, next - line);
    const std::size_t colon = text.find(':');
    std::string name = text.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = colon == std::string::npos ? "" : text.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    reply.headers[name] = value;
    line = next + 2;
  }
  std::string body = raw.substr(end + 4);
  if (reply.header("transfer-encoding") == "chunked") {
    std::string plain;
    std::size_t at = 0;
    while (at < body.size()) {
      const std::size_t size = std::stoul(body.substr(at), nullptr, 16);
      at = body.find("\r\n", at) + 2;
      if (size == 0) break;
      plain += body.substr(at, size);
      at += size + 2;
    }
    body = plain;
  }
  reply.body = body;
  return reply;
}

// One request on a connection of its own ("Connection: close" is added).
inline HttpReply Exchange(int port, const std::string& head, const std::string& body = {},
                          const char* from = "127.0.0.1",
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const int fd = ConnectTo(port, from);
  if (fd < 0) return {};
  std::string text = head + "Connection: close\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n" + body;
  SendAll(fd, text);
  const std::string raw = ReadUntil(fd, "", limit);
  close(fd);
  return ParseReply(raw);
}

// METHOD TARGET with the desk's own Host and the given header lines.
inline HttpReply Request(int port, const std::string& method, const std::string& target,
                         const std::string& body = {}, const std::string& headers = {}) {
  std::string head = method + " " + target +
                     " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers;
  if (!body.empty() && headers.find("Content-Type") == std::string::npos)
    head += "Content-Type: application/json\r\n";
  return Exchange(port, head, body);
}

}  // namespace pbx::host::test
