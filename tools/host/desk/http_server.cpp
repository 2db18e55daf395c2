// SPDX-License-Identifier: Apache-2.0
#include "host/desk/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "host/desk/event_ring.h"
#include "host/desk/http_text.h"

namespace pbx::host {

namespace {

// Serves the API, its event stream and the board's files through libmicrohttpd. MHD's polling
// thread calls Impl::Handle several times for a request: with the headers, with pieces of the
// body, then for the answer. An API request is suspended while a worker thread computes its
// answer; the worker stores it and resumes the connection, and the next call of Handle sends it. A
// pump thread reads the store's events into a ring from which the open streams copy. One mutex
// guards ring, streams and answers. Start brings up daemon, workers and pump; Stop ends them in
// reverse.
constexpr std::string_view kApi = "/api/v1";
constexpr auto kEventTick = std::chrono::milliseconds(250);
constexpr auto kKeepAliveEvery = std::chrono::seconds(15);
// Counts waiting jobs in each pool's own queue; those already running are not included.
constexpr std::size_t kMaxQueuedRequests = 1024;
constexpr const char* kSecurityPolicy = "default-src 'self'; frame-ancestors 'none'";

// A header that was not sent and one sent empty look the same to the caller.
std::string Header(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value == nullptr ? std::string() : std::string(value);
}

// The numeric address without the port, so that all connections of one client give the same text.
// Empty when MHD has no address or it is neither IPv4 nor IPv6.
std::string ClientAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* a = info->client_addr;
  if (a->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
  } else if (a->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
  }
  return text;
}

// A file that cannot be opened and an empty one both give an empty string; Start relies on this to
// refuse a missing certificate or key.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The comparison is case-sensitive: "x.PNG" goes out as application/octet-stream, and the nosniff
// header keeps browsers from guessing better.
const char* ContentType(const std::filesystem::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

// What MHD keeps for one request between the calls of its handler.
struct Exchange {
  // Decided once in Begin from the path and method; Handle acts on it when the body is complete.
  enum class Kind { kApi, kStream, kFile } kind = Kind::kApi;
  std::size_t bodyLimit = 0;
  ApiRequest request;
  // Touched on MHD's thread alone, so it needs no lock, unlike answer.
  bool submitted = false;
  std::optional<ApiResponse> answer;  // set by a worker, under the server's mutex
};

// A few threads that run requests of one kind in the order they came.
class Workers {
 public:
  using Job = std::function<void()>;
  void Start(unsigned count) {
    for (unsigned i = 0; i < count; ++i)
      threads_.emplace_back([this] { Serve(); });
  }
  // False when stopping or full: the caller answers the request itself.
  bool Submit(Job job) {
    std::lock_guard lock(mutex_);
    // The bound keeps a flood of requests from growing the queue without end; the refusal becomes
    // a 503 in Handle.
    if (stopping_ || jobs_.size() >= kMaxQueuedRequests) return false;
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return true;
  }
  // Runs what was submitted, then ends the threads.
  void Stop() {
    {
      // The flag changes under the lock, or a thread that has just found nothing to do could miss
      // the wake-up and sleep through the stop, leaving join waiting.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
      t.join();
    threads_.clear();
  }

 private:
  void Serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Reached with an empty queue only when stopping, so jobs still waiting at Stop are run
      // first.
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      // The lock is not held while the job runs, so that others can submit and take jobs
      // meanwhile. A job must not throw: an exception leaving the thread ends the process.
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  // Never cleared, so a pool serves for one Start and one Stop.
  bool stopping_ = false;
};

}  // namespace

std::vector<std::string> ServedHosts(const ListenAddress& address, int port, bool tls,
                                     const std::vector<std::string>& names) {
  std::vector<std::string> bare = names;
  if (address.loopback) {
    bare.insert(bare.end(), {"127.0.0.1", "localhost", "[::1]"});
  }
  // A colon in the address means IPv6, which a Host header writes in brackets.
  const bool v6 = address.host.find(':') != std::string::npos;
  bare.push_back(v6 ? "[" + address.host + "]" : address.host);
  std::vector<std::string> hosts;
  // Clients leave the scheme's default port out of Host, so on 443 with TLS, or 80 without, the
  // bare name is accepted too.
  const bool defaultPort = port == (tls ? 443 : 80);
  for (const std::string& name : bare) {
    hosts.push_back(name + ":" + std::to_string(port));
    if (defaultPort) hosts.push_back(name);
  }
  return hosts;
}

// The state shared by MHD's thread, the workers and the pump. Members without a lock of their own
// are set before those threads need them; ring, streams, keepAlives, stopping and the answers are
// used under mutex.
struct HttpServer::Impl {
  // One event stream: where it has got to in the ring and what it has still to send.
  struct Stream {
    // Null until the stream is entered in streams; FreeStream tells from it whether there is an
    // entry to erase.
    HttpServer::Impl* server = nullptr;
    MHD_Connection* connection = nullptr;
    std::uint64_t next = 0;
    std::string pending;
    std::size_t sent = 0;
    std::uint64_t keepAlives = 0;
    // True while MHD has the connection suspended, so that ResumeStreams resumes no connection
    // that is running.
    bool suspended = false;
  };

  Api& api;
  std::string webRoot;
  std::optional<TlsFiles> tls;
  DeskSettings settings;
  // Filled once by LoadFiles and then only read. A request's path is a key into this map and opens
  // no file, so a change on disk shows after the next start.
  std::map<std::string, std::pair<std::string, const char*>> files;  // "/x.css" -> body, type
  MHD_Daemon* daemon = nullptr;
  std::string certificate;  // MHD keeps pointers to both while it runs
  std::string privateKey;
  int port = 0;

  Workers apiWorkers;
  Workers loginWorkers;  // the hash of a login takes a while on purpose

  std::mutex mutex;  // the ring, the streams, the answers
  bool stopping = false;
  EventRing ring;
  std::set<Stream*> streams;
  // Goes up by one at each keep-alive; a stream whose own copy differs knows that one is due.
  std::uint64_t keepAlives = 0;
  std::thread pump;
  std::condition_variable pumpWake;

  // The ring's run name is the start time in seconds, which makes ids of an earlier run fail to
  // match and the board reload. The ring reads the settings member, so that must stay declared
  // before it.
  Impl(Api& a, std::string root, const std::optional<TlsFiles>& t, DeskSettings s)
      : api(a),
        webRoot(std::move(root)),
        tls(t),
        settings(std::move(s)),
        ring(settings.limits.eventRing,
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count())) {}

  // Takes the regular files directly in the root, not those in subdirectories. Without a root
  // directory the map stays empty and file requests get 404.
  void LoadFiles() {
    std::error_code ignored;
    if (webRoot.empty() || !std::filesystem::is_directory(webRoot, ignored)) return;
    for (const auto& entry : std::filesystem::directory_iterator(webRoot, ignored)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = "/" + entry.path().filename().string();
      files[name] = {ReadFile(entry.path().string()), ContentType(entry.path())};
    }
    if (const auto index = files.find("/index.html"); index != files.end())
      files["/"] = index->second;
  }

  // A body made piece by piece as MHD asks for it.
  struct Piecewise {
    std::shared_ptr<ApiStream> stream;
    std::string pending;
    std::size_t sent = 0;
    // Next has returned false; pending may still hold the final piece.
    bool last = false;
  };

  // MHD calls this whenever it has room to send. A new piece is fetched only once the last one is
  // used up: a piece of 40000 bytes with a max of 16384 goes out as 16384, 16384 and 7232.
  static ssize_t ReadPieces(void* cls, std::uint64_t, char* buffer, std::size_t max) {
    auto& p = *static_cast<Piecewise*>(cls);
    if (p.sent == p.pending.size()) {
      p.pending.clear();
      p.sent = 0;
      if (p.last) return MHD_CONTENT_READER_END_OF_STREAM;
      // The exception must not pass through MHD's C code. The status line is already sent, so the
      // failure can be shown only by breaking off the body.
      try {
        p.last = !p.stream->Next(p.pending);
      } catch (const std::exception&) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
      }
      // An empty piece that is not the last returns 0, which asks MHD to call again.
      if (p.pending.empty()) return p.last ? MHD_CONTENT_READER_END_OF_STREAM : 0;
    }
    const std::size_t n = std::min(max, p.pending.size() - p.sent);
    std::memcpy(buffer, p.pending.data() + p.sent, n);
    p.sent += n;
    return static_cast<ssize_t>(n);
  }

  MHD_Result Send(MHD_Connection* connection, const ApiResponse& from, bool api) {
    // A streamed body hands a new Piecewise to MHD, which deletes it through the callback when the
    // response is freed. A plain body is copied, because `from` is often a temporary that is gone
    // before the bytes are sent.
    MHD_Response* response =
        from.stream
            ? MHD_create_response_from_callback(
                  MHD_SIZE_UNKNOWN, 16384, &Impl::ReadPieces,
                  new Piecewise{from.stream, {}, 0, false},
                  [](void* cls) { delete static_cast<Piecewise*>(cls); })
            : MHD_create_response_from_buffer(from.body.size(), const_cast<char*>(from.body.data()),
                                              MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    if (!from.link.empty()) MHD_add_response_header(response, "Link", from.link.c_str());
    MHD_add_response_header(response, "Content-Type", from.contentType.c_str());
    if (!from.location.empty())
      MHD_add_response_header(response, "Location", from.location.c_str());
    if (!from.setCookie.empty())
      MHD_add_response_header(response, "Set-Cookie", from.setCookie.c_str());
    if (!from.allow.empty()) MHD_add_response_header(response, "Allow", from.allow.c_str());
    // A 503 carries Retry-After even when the answer names no time: 5 seconds then.
    if (from.retryAfter > 0 || from.status == 503) {
      const std::string seconds = std::to_string(from.retryAfter > 0 ? from.retryAfter : 5);
      MHD_add_response_header(response, "Retry-After", seconds.c_str());
    }
    if (api) MHD_add_response_header(response, "Cache-Control", "no-store");
    AddSecurityHeaders(response);
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(from.status), response);
    // Gives up this function's reference; a queued response stays alive until MHD has sent it.
    MHD_destroy_response(response);
    return queued;
  }

  void AddSecurityHeaders(MHD_Response* response) const {
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Content-Security-Policy", kSecurityPolicy);
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    // Sent over TLS alone, since browsers ignore it on plain HTTP; the age is 365 days in seconds.
    if (tls) MHD_add_response_header(response, "Strict-Transport-Security", "max-age=31536000");
  }

  MHD_Result SendFile(MHD_Connection* connection, const std::string& url,
                      const std::string& method) {
    if (method != "GET" && method != "HEAD") {
      ApiResponse refused =
          Problem(405, "Method Not Allowed", method + " is not allowed on " + url);
      refused.allow = "GET, HEAD";
      return Send(connection, refused, false);
    }
    const auto file = files.find(url);
    if (file == files.end())
      return Send(connection, Problem(404, "Not Found", "no such file"), false);
    // The map holds body then type, while ApiResponse wants the type before the body, hence second
    // before first.
    return Send(connection, {200, file->second.second, file->second.first, {}, {}, {}}, false);
  }

  // The first call of a request: its headers are in, its body is not.
  MHD_Result Begin(MHD_Connection* connection, const std::string& url, const std::string& method,
                   void** state) {
    // A refusal in Begin leaves *state null, so there is no Exchange to clean up when the request
    // completes.
    if (!ValidUtf8(url))
      return Send(connection, Problem(400, "Bad Request", "the path is not UTF-8"), true);
    auto exchange = std::make_unique<Exchange>();
    // The slash is part of the comparison: "/api/v1/rooms" belongs to the API, while "/api/v10" is
    // looked up as a file.
    const bool api = url == kApi || url.compare(0, kApi.size() + 1, std::string(kApi) + "/") == 0;
    if (!api) {
      exchange->kind = Exchange::Kind::kFile;
    } else if (url == std::string(kApi) + "/events" && (method == "GET" || method == "HEAD")) {
      exchange->kind = Exchange::Kind::kStream;
    }
    exchange->bodyLimit = url == std::string(kApi) + "/login" ? settings.limits.loginBodyBytes
                                                              : settings.limits.bodyBytes;
    // A declared body too big is refused before a byte of it is read.
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length != nullptr && !FitsLimit(length, exchange->bodyLimit)) {
      return Send(
          connection,
          Problem(413, "Content Too Large",
                  "the body may have at most " + std::to_string(exchange->bodyLimit) + " bytes"),
          true);
    }
    ApiRequest& r = exchange->request;
    // The API sees HEAD as GET; MHD leaves the body out because it still knows the real method.
    r.method = method == "HEAD" ? "GET" : method;
    r.path = url;
    r.host = Header(connection, "Host");
    r.origin = Header(connection, "Origin");
    r.contentType = Header(connection, "Content-Type");
    r.cookie = Header(connection, "Cookie");
    r.csrf = Header(connection, "X-CSRF-Token");
    r.lastEventId = Header(connection, "Last-Event-ID");
    r.address = ClientAddress(connection);
    bool utf8 = true;
    // Repeated keys are all kept, in a multimap. A key without "=" arrives with a null value and
    // is stored as empty.
    MHD_get_connection_values(
        connection, MHD_GET_ARGUMENT_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) {
          auto* request = static_cast<ApiRequest*>(cls);
          request->query.emplace(key, value == nullptr ? "" : value);
          return MHD_YES;
        },
        &r);
    for (const auto& [key, value] : r.query)
      utf8 = utf8 && ValidUtf8(key) && ValidUtf8(value);
    if (!utf8) return Send(connection, Problem(400, "Bad Request", "the query is not UTF-8"), true);
    *state = exchange.release();
    // Nothing is answered yet. The Exchange now belongs to the request and is deleted by the
    // completion callback set in Start.
    return MHD_YES;
  }

  MHD_Result Handle(MHD_Connection* connection, const char* url, const char* method,
                    const char* upload, std::size_t* uploadSize, void** state) {
    // A null state marks the first call of a request; Begin sets it unless it refuses.
    if (*state == nullptr) return Begin(connection, url, method, state);
    Exchange& exchange = *static_cast<Exchange*>(*state);
    if (*uploadSize != 0) {
      // A body sent without a length is counted as it comes; past the limit the
      // connection is closed (no answer may be queued in the middle of a body).
      if (exchange.request.body.size() + *uploadSize > exchange.bodyLimit) return MHD_NO;
      // Setting the size to zero below tells MHD that the whole piece was taken; what is left
      // would be offered again.
      exchange.request.body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    switch (exchange.kind) {
      case Exchange::Kind::kFile:
        return SendFile(connection, url, method);
      case Exchange::Kind::kStream:
        return OpenStream(connection, exchange, std::string(method) == "HEAD");
      case Exchange::Kind::kApi:
        break;
    }
    {
      // This is the call after the worker resumed the connection. The lock pairs with the
      // worker's, so the answer is seen complete.
      std::lock_guard lock(mutex);
      if (exchange.answer) return Send(connection, *exchange.answer, true);
    }
    if (exchange.submitted) return MHD_YES;  // resumed early; the worker will resume again
    exchange.submitted = true;
    Workers& workers =
        exchange.request.path == std::string(kApi) + "/login" ? loginWorkers : apiWorkers;
    // Suspended before the job can resume it.
    MHD_suspend_connection(connection);
    // The raw pointer stays valid because a suspended request is not completed, so its Exchange is
    // not deleted before the worker resumes it.
    Exchange* job = &exchange;
    // The request is handled without the mutex, so a slow one holds up neither streams nor other
    // answers. The answer is stored before the connection is resumed, or Handle could run again
    // and find none.
    if (!workers.Submit([this, job, connection] {
          ApiResponse answer = api.Handle(job->request);
          std::lock_guard lock(mutex);
          job->answer = std::move(answer);
          MHD_resume_connection(connection);
        })) {
      {
        std::lock_guard lock(mutex);
        // Refused by the pool, the request gets its answer here; resuming then brings Handle back
        // to send it like a worker's.
        exchange.answer = Problem(503, "Service Unavailable", "the desk is busy or stopping");
      }
      MHD_resume_connection(connection);
    }
    return MHD_YES;
  }

  MHD_Result OpenStream(MHD_Connection* connection, Exchange& exchange, bool head) {
    // Admit runs here on MHD's thread, because a stream never goes through Api::Handle, where
    // other requests are checked.
    if (std::optional<ApiResponse> refused = api.Admit(exchange.request))
      return Send(connection, *refused, true);
    auto stream = std::make_unique<Stream>();
    stream->connection = connection;
    {
      std::lock_guard lock(mutex);
      // The count cannot grow between this check and the insert below, as streams are opened on
      // MHD's one polling thread only.
      if (stopping || streams.size() >= settings.limits.streams) {
        return Send(connection,
                    Problem(503, "Service Unavailable",
                            "the desk serves at most " + std::to_string(settings.limits.streams) +
                                " event streams; try again"),
                    true);
      }
      bool reload = false;
      stream->next = ring.Start(exchange.request.lastEventId, reload);
      // Starting from the current count keeps a new stream from sending a keep-alive straight
      // away.
      stream->keepAlives = keepAlives;
      // A comment at once, so that the client knows the stream is open.
      stream->pending = reload ? "event: reload\ndata: {}\n\n" : ": open\n\n";
    }
    MHD_Response* response = nullptr;
    // HEAD gets the headers alone: no stream is registered, and the unique_ptr frees the one
    // prepared.
    if (head) {
      response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    } else {
      response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &Impl::ReadStream,
                                                   stream.get(), &Impl::FreeStream);
    }
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", "text/event-stream");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    AddSecurityHeaders(response);
    if (!head) {
      std::lock_guard lock(mutex);
      // From here the response owns the stream and frees it through FreeStream; the set holds just
      // a pointer for waking it.
      stream->server = this;
      streams.insert(stream.release());
    }
    // The mutex must be released by now: if queueing fails, destroying the response runs
    // FreeStream, which takes the same mutex.
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
  }

  // MHD calls this for more bytes of a stream. It first sends out what is pending, then refills
  // from the ring, and suspends the connection when there is nothing to say.
  static ssize_t ReadStream(void* cls, std::uint64_t, char* buffer, std::size_t max) {
    auto* stream = static_cast<Stream*>(cls);
    Impl& self = *stream->server;
    std::lock_guard lock(self.mutex);
    if (self.stopping) return MHD_CONTENT_READER_END_OF_STREAM;
    if (stream->sent == stream->pending.size()) {
      stream->pending.clear();
      stream->sent = 0;
      self.ring.CopyFrom(stream->next, stream->pending);
      // The comment goes out only when there are no events, as these keep the connection alive
      // just as well; the count is therefore taken over in both cases.
      if (stream->pending.empty() && stream->keepAlives != self.keepAlives)
        stream->pending = ": still here\n\n";
      stream->keepAlives = self.keepAlives;
    }
    if (stream->pending.empty()) {
      // Checking the ring, setting the flag and suspending happen under one lock. Otherwise the
      // pump could publish in between, find the stream not suspended, and leave it asleep with an
      // event waiting.
      stream->suspended = true;
      MHD_suspend_connection(stream->connection);
      return 0;
    }
    const std::size_t n = std::min(max, stream->pending.size() - stream->sent);
    std::memcpy(buffer, stream->pending.data() + stream->sent, n);
    stream->sent += n;
    return static_cast<ssize_t>(n);
  }

  static void FreeStream(void* cls) {
    auto* stream = static_cast<Stream*>(cls);
    // A null server means the stream was never registered, so there is nothing to erase.
    if (Impl* self = stream->server) {
      std::lock_guard lock(self->mutex);
      self->streams.erase(stream);
    }
    delete stream;
  }

  // Wakes every stream that waits (the caller holds mutex).
  void ResumeStreams() {
    for (Stream* stream : streams) {
      if (!stream->suspended) continue;
      stream->suspended = false;
      MHD_resume_connection(stream->connection);
    }
  }

  // The events of the store, read once for every stream.
  void Pump() {
    // The mark belongs to this thread alone. The first TakeEvents only sets it, so what the
    // database already holds is not sent as news.
    EventMark mark;
    api.TakeEvents(mark);  // from now on
    auto lastKeepAlive = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex);
    while (!stopping) {
      // Waits a tick of 250 ms but wakes at once on Stop. The lock is free during the wait.
      pumpWake.wait_for(lock, kEventTick, [&] { return stopping; });
      if (stopping) break;
      // The database is read without the mutex, or a slow read would stall every stream and
      // answer.
      lock.unlock();
      std::vector<ApiEvent> events;
      try {
        events = api.TakeEvents(mark);
      } catch (const std::exception&) {
        // The database is busy or failing: the next tick tries again.
      }
      lock.lock();
      const auto now = std::chrono::steady_clock::now();
      const bool keepAlive = now - lastKeepAlive >= kKeepAliveEvery;
      if (keepAlive) {
        ++keepAlives;
        lastKeepAlive = now;
      }
      for (const ApiEvent& e : events)
        ring.Publish(e.name, e.data);
      // Publishing and waking happen in the same hold of the lock, so a resumed stream finds all
      // events of this tick in the ring.
      if (!events.empty() || keepAlive) ResumeStreams();
    }
  }
};

HttpServer::HttpServer(Api& api, std::string webRoot, const std::optional<TlsFiles>& tls,
                       DeskSettings settings)
    : impl_(std::make_unique<Impl>(api, std::move(webRoot), tls, std::move(settings))) {
  // Read from impl_, because the settings parameter has already been moved from.
  api.LimitJsonDepth(impl_->settings.limits.jsonDepth);
}

HttpServer::~HttpServer() {
  // Does nothing when the server never started or was stopped before.
  Stop();
}

// Returns the reason for a failure, or an empty string once requests are served. The daemon's
// options are collected in an array, as some depend on the settings.
std::string HttpServer::Start(const ListenAddress& address) {
  Impl& impl = *impl_;
  sockaddr_storage bind{};
  socklen_t bindLength = 0;
  if (!ResolveListen(address.host, address.port, bind, bindLength))
    return "cannot listen on " + address.host + ": not an address of this machine";
  // Suspending has to be allowed at start, since both API requests and idle streams rely on it.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  if (bind.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_SOCK_ADDR, 0, &bind},
      {MHD_OPTION_CONNECTION_LIMIT, impl.settings.limits.connections, nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, impl.settings.limits.connectionsPerAddress, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, impl.settings.limits.idleSeconds, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(impl.settings.limits.headerBytes),
       nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED,
       reinterpret_cast<intptr_t>(
           +[](void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
             // Runs when a request ends, whether answered or broken off, and frees what Begin
             // allocated; after a refusal in Begin the pointer is null and delete does nothing.
             delete static_cast<Exchange*>(*state);
             *state = nullptr;
           }),
       nullptr},
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(+[](void*, const char*, va_list) {}),
       nullptr},
  };
  if (impl.tls) {
    impl.certificate = ReadFile(impl.tls->certificate);
    impl.privateKey = ReadFile(impl.tls->privateKey);
    if (impl.certificate.empty() || impl.privateKey.empty())
      return "cannot read the TLS certificate or its private key";
    flags |= MHD_USE_TLS;
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, impl.certificate.data()});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, impl.privateKey.data()});
    // TLS 1.2 and 1.3 only.
    options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0,
                       const_cast<char*>("NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2")});
  }
  // MHD reads the array up to this entry, so it has to stay last.
  options.push_back({MHD_OPTION_END, 0, nullptr});
  // Before the daemon starts, because requests read the map without a lock.
  impl.LoadFiles();
  impl.daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr,
      [](void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
         const char* upload, std::size_t* uploadSize, void** state) {
        return static_cast<Impl*>(cls)->Handle(connection, url, method, upload, uploadSize, state);
      },
      &impl, MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  if (impl.daemon == nullptr) {
    if (impl.tls) return "cannot start TLS with the certificate and its private key";
    return "cannot listen on " + address.host + ":" + std::to_string(address.port) +
           " (in use, or not an address of this machine)";
  }
  // With port 0 the system chooses one, so the port actually bound is asked for.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl.daemon, MHD_DAEMON_INFO_BIND_PORT);
  impl.port = info != nullptr ? info->port : address.port;
  // Possible only now that the port is known; a request that comes in earlier is checked against
  // the API's default hosts.
  impl.api.ServeHosts(ServedHosts(address, impl.port, impl.tls.has_value(), impl.settings.names),
                      impl.tls ? "https" : "http");
  // At least one thread, or submitted requests would wait forever. Requests that arrive before
  // this line wait in the queue.
  impl.apiWorkers.Start(std::max(1u, impl.settings.limits.workers));
  // Logins have their own two threads, so that slow password hashes do not hold up other requests.
  impl.loginWorkers.Start(2);
  // The API may share one /rooms answer because the pump started next calls TakeEvents every tick.
  impl.api.ShareRoomsByEvents();
  impl.pump = std::thread([&impl] { impl.Pump(); });
  return {};
}

int HttpServer::port() const {
  return impl_->port;
}

void HttpServer::Stop() {
  Impl& impl = *impl_;
  // A null daemon means not started or already stopped, so a second call returns here.
  if (impl.daemon == nullptr) return;
  {
    // Suspended streams are resumed so that ReadStream runs once more, sees stopping and ends
    // them; a new stream gets 503 from now on.
    std::lock_guard lock(impl.mutex);
    impl.stopping = true;
    impl.ResumeStreams();
  }
  impl.pumpWake.notify_all();
  impl.pump.join();
  // The requests under way are answered (and their connections resumed) first.
  impl.apiWorkers.Stop();
  impl.loginWorkers.Stop();
  MHD_stop_daemon(impl.daemon);
  impl.daemon = nullptr;
}

}  // namespace pbx::host
