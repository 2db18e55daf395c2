// SPDX-License-Identifier: Apache-2.0
#include "host/desk/http_server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace pbx::host {

namespace {

constexpr std::string_view kApi = "/api/v1";
constexpr auto kEventPoll = std::chrono::seconds(1);
constexpr int kKeepAliveEvery = 15;  // polls between two comment lines on a quiet stream

bool Loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

void Send(const ApiResponse& from, httplib::Response& to) {
  to.status = from.status;
  if (!from.location.empty()) to.set_header("Location", from.location);
  if (!from.setCookie.empty()) to.set_header("Set-Cookie", from.setCookie);
  to.set_header("Cache-Control", "no-store");
  to.set_content(from.body, from.contentType.c_str());
}

}  // namespace

std::optional<ListenAddress> ParseListen(const std::string& text, std::string& problem) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    problem = "--http-listen must be ADDR:PORT, e.g. 127.0.0.1:8080, not '" + text + "'";
    return std::nullopt;
  }
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string port = text.substr(colon + 1);
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    problem = "the port of --http-listen must be 0 to 65535, not '" + port + "'";
    return std::nullopt;
  }
  return ListenAddress{host, std::stoi(port), Loopback(host)};
}

const char* ApiPhaseName(LinkPhase phase) {
  // In the order of LinkPhase.
  static constexpr const char* kNames[] = {"starting",   "up",          "login_refused", "failing",
                                           "restarting", "port_closed", "store_failed",  "stopped"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(LinkPhase::kStopped) + 1);
  const auto index = static_cast<std::size_t>(phase);
  return index < std::size(kNames) ? kNames[index] : "unknown";
}

struct HttpServer::Impl {
  Api& api;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<bool> listenEnded{false};
  std::mutex mutex;
  std::condition_variable wake;

  explicit Impl(Api& a) : api(a) {}

  static ApiRequest From(const httplib::Request& req) {
    ApiRequest request{req.method,
                       req.path,
                       {},
                       req.body,
                       req.get_header_value("Host"),
                       req.get_header_value("Origin"),
                       req.get_header_value("Content-Type"),
                       req.get_header_value("Cookie"),
                       req.get_header_value("X-CSRF-Token"),
                       req.remote_addr};
    for (const auto& [name, value] : req.params)
      request.query.emplace(name, value);
    return request;
  }

  void Dispatch(const httplib::Request& req, httplib::Response& res) {
    Send(api.Handle(From(req)), res);
  }

  // One poll of an event stream: what is new, or a comment now and then so that
  // proxies and browsers keep the connection; false ends the stream.
  bool Poll(EventMark& mark, int& quiet, httplib::DataSink& sink) {
    {
      std::unique_lock lock(mutex);
      if (wake.wait_for(lock, kEventPoll, [&] { return stopping.load(); })) return false;
    }
    std::string text = api.Events(mark);
    if (text.empty() && ++quiet >= kKeepAliveEvery) text = ": still here\n\n";
    if (text.empty()) return true;
    quiet = 0;
    return sink.write(text.data(), text.size());
  }
};

HttpServer::HttpServer(Api& api, std::string webRoot, const std::optional<TlsFiles>& tls)
    : impl_(std::make_unique<Impl>(api)) {
  if (tls) {
    impl_->server =
        std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->privateKey.c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& s = *impl_->server;
  Impl* impl = impl_.get();
  s.Get(std::string(kApi) + "/events", [impl](const httplib::Request& req, httplib::Response& res) {
    if (std::optional<ApiResponse> refused = impl->api.Admit(Impl::From(req))) {
      Send(*refused, res);
      return;
    }
    auto mark = std::make_shared<EventMark>();
    impl->api.Events(*mark);  // from now on
    auto quiet = std::make_shared<int>(0);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider("text/event-stream",
                                     [impl, mark, quiet](std::size_t, httplib::DataSink& sink) {
                                       if (!impl->Poll(*mark, *quiet, sink)) {
                                         sink.done();
                                         return false;
                                       }
                                       return true;
                                     });
  });
  const std::string pattern = std::string(kApi) + "(/.*)?";
  const auto dispatch = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Dispatch(req, res);
  };
  s.Get(pattern, dispatch);
  s.Post(pattern, dispatch);
  s.Delete(pattern, dispatch);
  s.Put(pattern, dispatch);
  s.Patch(pattern, dispatch);
  // SO_REUSEADDR alone: cpp-httplib's default adds SO_REUSEPORT, with which a
  // second pbxhost would bind the same port and take half of the requests.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (!webRoot.empty()) s.set_mount_point("/", webRoot);
  s.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                         {"Content-Security-Policy", "default-src 'self'"},
                         {"Referrer-Policy", "no-referrer"}});
}

HttpServer::~HttpServer() {
  Stop();
}

std::string HttpServer::Start(const ListenAddress& address) {
  Impl& impl = *impl_;
  if (!impl.server->is_valid()) return "cannot read the TLS certificate or its private key";
  if (address.port == 0) {
    impl.port = impl.server->bind_to_any_port(address.host);
    if (impl.port <= 0) return "cannot listen on " + address.host;
  } else {
    if (!impl.server->bind_to_port(address.host, address.port))
      return "cannot listen on " + address.host + ":" + std::to_string(address.port) +
             " (in use, or not an address of this machine)";
    impl.port = address.port;
  }
  impl.thread = std::thread([&impl] {
    impl.server->listen_after_bind();
    impl.listenEnded = true;
  });
  // A stop before the server runs would be lost (cpp-httplib's stop only closes a
  // running server's socket), so Start returns once it runs.
  while (!impl.server->is_running() && !impl.listenEnded)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

int HttpServer::port() const {
  return impl_->port;
}

void HttpServer::Stop() {
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->server->stop();
  impl_->thread.join();
}

FrontDesk::FrontDesk(const std::string& databasePath, Host& host, std::function<CivilTime()> now,
                     std::string webRoot, std::optional<Accounts> accounts,
                     const std::optional<TlsFiles>& tls, const DeskFiles& files)
    : store_(databasePath, StoreOpen::kExisting),
      accounts_(std::move(accounts)),
      api_(store_, std::move(now),
           [&host] {
             const SessionCounts& c = host.counts();
             return LinkView{ApiPhaseName(host.phase()),
                             {{"calls", c.calls.load()},
                              {"wakeups", c.wakeups.load()},
                              {"room_status", c.roomStatus.load()},
                              {"alarms", c.alarms.load()},
                              {"alarm_acks", c.alarmAcks.load()},
                              {"class_reports", c.classReports.load()},
                              {"events", c.events.load()},
                              {"requests_done", c.requestsDone.load()},
                              {"requests_failed", c.requestsFailed.load()},
                              {"runs", c.runs.load()}}};
           }),
      server_(api_, std::move(webRoot), tls) {
  if (accounts_) api_.RequireLogin(&*accounts_);
  api_.Manage({files.tariffPath, [&host] { return host.tariff(); },
               [&host](std::shared_ptr<const Tariff> tariff) { host.UseTariff(std::move(tariff)); },
               accounts_ ? &*accounts_ : nullptr, files.usersPath});
}

std::string DefaultBoardDirectory(const std::string& executableDirectory) {
  std::error_code ignored;
  const std::string installed = executableDirectory + "/../share/pbxhost/board";
  if (!executableDirectory.empty() && std::filesystem::is_directory(installed, ignored))
    return installed;
  if (std::filesystem::is_directory(PBXHOST_BOARD_DIR, ignored)) return PBXHOST_BOARD_DIR;
  return {};
}

}  // namespace pbx::host
