// SPDX-License-Identifier: Apache-2.0
// The front desk's HTTP API, versioned under /api/v1: the same store and queue as
// the command line, the same checks and messages. Handle is a plain function of a
// request so that the routes are tested without a socket; http_server.h puts it
// behind libmicrohttpd.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "host/desk/accounts.h"
#include "host/desk/room_list.h"
#include "host/link/ole_time.h"
#include "host/store/store.h"
#include "host/tariff/tariff.h"

namespace pbx::host {

struct ApiRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  std::string body;
  // Headers the checks against other sites need (empty when not sent).
  std::string host;
  std::string origin;
  std::string contentType;
  std::string cookie;            // the Cookie header
  std::string csrf;              // the X-CSRF-Token header
  std::string address;           // the client's, for the limit on failed logins
  std::string lastEventId = {};  // of a stream that reconnects
  std::string user = {};         // who asks: the session's user, "loopback" without accounts
};

// A body sent as it is made: each call appends the next piece; false after the
// last. Run on the server's thread, so a piece is small (a few hundred rows).
struct ApiStream {
  virtual ~ApiStream() = default;
  virtual bool Next(std::string& out) = 0;
};

struct ApiResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::string location;                    // of a queued command
  std::string setCookie;                   // the session cookie of a login
  std::string allow = {};                  // the methods of the resource, with a 405
  long retryAfter = 0;                     // seconds, with a 429 or 503
  std::string link = {};                   // the next page, RFC 8288
  std::shared_ptr<ApiStream> stream = {};  // the body instead of `body`
};

// Why a handler refuses a request: the one error of the API's handlers, thrown
// and turned into its application/problem+json answer by ProblemOf.
struct Refusal {
  int status;
  std::string detail;
  std::string field;
};

// One event for the boards: its name ("call", "command" ...) and a line of JSON.
struct ApiEvent {
  std::string name;
  std::string data;
};

// What the running link says of itself, read on the HTTP threads.
struct LinkView {
  std::string phase;  // "starting", "up", ... "stopped"; "none" without a link
  std::vector<std::pair<std::string, std::int64_t>> counts;
};

// Where an event stream has got to: the last row it has shown of each table, and
// the state of each command it has shown that may still change.
struct EventMark {
  bool started = false;
  std::map<std::string, std::int64_t> lastIds;
  std::map<std::int64_t, std::string> openCommands;
  std::string phase;
  // The database as last looked at: nothing is read again until it changes.
  std::int64_t dataVersion = -1;
  std::int64_t ownChanges = -1;
};

// Why a request is refused before its route: a Host that is not exactly one of
// the desk's (a DNS-rebinding page), an Origin that is not exactly one of the
// desk's, a body that is not declared JSON (a form of another site can post
// text/plain without asking the browser first, application/json it cannot).
// Empty when the request may go on. hosts: "127.0.0.1:8080" ...; scheme: http or
// https.
std::string ForeignRequestProblem(const ApiRequest& request, const std::vector<std::string>& hosts,
                                  const std::string& scheme);

// A route of the API: its path under /api/v1 ("{}" stands for one segment) and
// its methods ("GET, PUT").
struct ApiRoute {
  std::string_view path;
  const char* methods;
};
std::vector<ApiRoute> ApiRoutes();

// The files the manager changes through the desk.
struct DeskFiles {
  std::string tariffPath;
  std::string usersPath;
};

// What the manager changes while the desk runs: the tariff (its file, and the one
// that rates the calls stored from then on) and the users file.
struct Management {
  std::string tariffPath;
  std::function<std::shared_ptr<const Tariff>()> tariff;
  std::function<void(std::shared_ptr<const Tariff>)> useTariff;
  Accounts* accounts = nullptr;  // those of RequireLogin; none: no users to manage
  std::string usersPath;
};

class Api {
 public:
  Api(Store& store, std::function<CivilTime()> now, std::function<LinkView()> link);

  // From now on every request but the login needs a session of one of these
  // accounts, and every change its CSRF token. The accounts outlive the Api.
  void RequireLogin(const Accounts* accounts,
                    Sessions::Clock clock = std::chrono::steady_clock::now);

  // The Host names the desk answers to (ServedHosts), and its scheme; until
  // set, those of the default address 127.0.0.1:8080.
  void ServeHosts(std::vector<std::string> hosts, std::string scheme);

  // The manager's routes: /tariff and /users.
  void Manage(Management management);

  ApiResponse Handle(const ApiRequest& request);
  // The refusal of a request before its route (another site, no session, a stale
  // CSRF token, a role too small); nullopt when it may go on.
  std::optional<ApiResponse> Admit(const ApiRequest& request);
  // The Server-Sent Events since the mark ("event: call\ndata: {...}\n\n"), and
  // the mark moved past them. The first call only sets the mark.
  std::string Events(EventMark& mark);
  std::vector<ApiEvent> TakeEvents(EventMark& mark);

  // Where the audit lines go besides the operator log: who logged in or failed
  // to, and every change with who made it (never a password or a token).
  void Audit(std::function<void(const std::string&)> line) { auditLine_ = std::move(line); }

  // The hotel's rooms: each gets its name and floor, and shows before it is
  // heard from. Set before serving.
  void UseRoomList(std::vector<RoomInfo> rooms);

  // The event stream runs (TakeEvents every tick): /rooms is made once per change
  // it sees for every connection, instead of once per connection.
  void ShareRoomsByEvents() { sharedRooms_ = true; }

  // Reads from this many connections of their own to the file, in parallel.
  void ReadFrom(const std::string& path, unsigned connections);

  // The deepest nesting of arrays and objects a body may have.
  void LimitJsonDepth(int depth) { jsonDepth_ = depth; }

 private:
  ApiResponse Answer(const ApiRequest& request);
  void AuditLine(const ApiRequest& request, const ApiResponse& response, std::string who);
  ApiResponse Route(const ApiRequest& request, Store& store);
  ApiResponse Login(const ApiRequest& request);
  ApiResponse Tariffs(const ApiRequest& request);
  ApiResponse Users(const ApiRequest& request, std::string_view name);

  std::mutex mutex_;  // the connection that writes, many HTTP threads
  struct Reader {
    std::mutex mutex;
    std::unique_ptr<Store> store;
  };
  std::vector<std::unique_ptr<Reader>> readers_;
  // The last answer of /rooms on each connection (used under that connection's lock).
  struct RoomsCache {
    std::string key;
    std::string body;
  };
  std::map<const Store*, RoomsCache> roomsCaches_;
  std::vector<RoomInfo> roomList_;
  std::atomic<bool> sharedRooms_{false};
  std::atomic<std::uint64_t> generation_{0};  // changes TakeEvents has seen
  std::mutex sharedMutex_;
  RoomsCache shared_;
  std::atomic<unsigned> nextReader_{0};
  Store& store_;
  std::function<CivilTime()> now_;
  std::function<LinkView()> link_;
  const Accounts* accounts_ = nullptr;
  std::unique_ptr<Sessions> sessions_;
  Management management_;
  // A login reads the accounts outside mutex_; a change of a user writes them.
  std::shared_mutex accountsMutex_;
  int jsonDepth_ = 32;
  std::function<void(const std::string&)> auditLine_;
  // Set once the server knows its port, which may be after its first request.
  std::mutex hostsMutex_;
  std::vector<std::string> hosts_ = {"127.0.0.1:8080", "localhost:8080", "[::1]:8080"};
  std::string scheme_ = "http";
};

// An RFC 9457 problem: application/problem+json with the field named, if any.
ApiResponse Problem(int status, const std::string& title, const std::string& detail,
                    const std::string& field = {});
ApiResponse ProblemOf(const Refusal& refusal);

}  // namespace pbx::host
