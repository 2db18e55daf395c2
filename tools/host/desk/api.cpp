// SPDX-License-Identifier: Apache-2.0
#include "host/desk/api.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>

#include "host/checks.h"
#include "host/cli/report.h"
#include "host/pms/pms_status.h"
#include "host/store/record_kinds.h"
#include "openapi_json.h"
#include "pbxdriver/pbxdriver.h"

namespace pbx::host {

namespace {

using nlohmann::json;

constexpr std::string_view kPrefix = "/api/v1";

}  // namespace

// Every refusal of a handler becomes its problem here, titled by its status.
ApiResponse ProblemOf(const Refusal& r) {
  const char* title = r.status == 404   ? "Not Found"
                      : r.status == 405 ? "Method Not Allowed"
                      : r.status == 409 ? "Conflict"
                      : r.status == 500 ? "Internal Server Error"
                                        : "Bad Request";
  return Problem(r.status, title, r.detail, r.field);
}

namespace {

ApiResponse Json(int status, const json& body) {
  return ApiResponse{status, "application/json", body.dump(), {}, {}, {}};
}

json Nullable(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

json Nullable(const std::optional<std::int64_t>& value) {
  return value ? json(*value) : json(nullptr);
}

json ChargeJson(const std::optional<Charge>& charge) {
  if (!charge) return nullptr;
  return {{"cents", Nullable(charge->cents)},
          {"amount", charge->cents ? json(MoneyText(*charge->cents)) : json(nullptr)},
          {"currency", charge->currency},
          {"tariff_version", charge->tariffVersion},
          {"rule", charge->rule}};
}

json CallJson(const StoredCall& c) {
  return {{"id", c.id},
          {"received_at", c.receivedAt},
          {"call_date", Nullable(c.call.callDate)},
          {"start", Nullable(c.call.start)},
          {"duration_s", Nullable(c.call.durationSeconds)},
          {"extension", c.call.extension},
          {"meter_pulses", c.call.meterPulses},
          {"called_number", c.call.calledNumber},
          {"charge", ChargeJson(c.charge)}};
}

json CommandJson(const RequestRow& r) {
  return {{"id", r.id},
          {"code", r.request.code},
          {"extension", r.request.extension},
          {"class", Nullable(r.request.classValue)},
          {"date", Nullable(r.request.wakeupDate)},
          {"time", Nullable(r.request.wakeupTime)},
          {"state", r.state},
          {"result_code", Nullable(r.resultCode)},
          {"advice", r.state == kStateUnconfirmed ? json(kUnconfirmedAdvice) : json(nullptr)},
          {"retries", r.retries},
          {"queued_at", r.queuedAt},
          {"sent_at", Nullable(r.sentAt)},
          {"finished_at", Nullable(r.finishedAt)}};
}

// The deepest nesting of brackets outside strings, counted before parsing so that
// a body of brackets never reaches the parser's recursion.
int JsonDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// The body of a POST: a JSON object, or a refusal.
json ObjectBody(const std::string& body, int maxDepth) {
  if (JsonDepth(body) > maxDepth)
    throw Refusal{400, "the body nests deeper than " + std::to_string(maxDepth) + " levels", ""};
  json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) throw Refusal{400, "the body must be a JSON object", ""};
  return parsed;
}

// A string field checked as the command line checks it; empty when optional and
// not given.
std::string Field(const json& body, const std::string& name, bool required,
                  std::string (*problem)(const std::string&)) {
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) {
    if (required) throw Refusal{400, name + " is required", name};
    return {};
  }
  if (!it->is_string()) throw Refusal{400, name + " must be a string", name};
  const std::string text = it->get<std::string>();
  if (problem != nullptr) {
    if (const std::string why = problem(text); !why.empty()) throw Refusal{400, why, name};
  }
  return text;
}

bool Flag(const json& body, const std::string& name) {
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw Refusal{400, name + " must be true or false", name};
  return it->get<bool>();
}

std::int64_t IdSegment(std::string_view text) {
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size() || id <= 0)
    throw Refusal{400, "id must be a positive request number, not '" + std::string(text) + "'",
                  "id"};
  return id;
}

// The only query parameters a route takes, each at most once.
std::map<std::string, std::string> Query(const ApiRequest& request,
                                         std::initializer_list<const char*> allowed) {
  std::map<std::string, std::string> values;
  for (const auto& [name, value] : request.query) {
    if (std::find_if(allowed.begin(), allowed.end(), [&](const char* a) { return name == a; }) ==
        allowed.end())
      throw Refusal{400, "unknown parameter '" + name + "'", name};
    if (!values.emplace(name, value).second) throw Refusal{400, name + " is given twice", name};
  }
  return values;
}

constexpr std::int64_t kDefaultPage = 200;
constexpr std::int64_t kMaxPage = 1000;

// A whole number parameter from low to high; the fallback when not given.
std::int64_t Count(const std::map<std::string, std::string>& q, const char* name,
                   std::int64_t fallback, std::int64_t low, std::int64_t high) {
  const auto it = q.find(name);
  if (it == q.end()) return fallback;
  std::int64_t value = 0;
  const std::string& text = it->second;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
    throw Refusal{400,
                  std::string(name) + " must be a whole number from " + std::to_string(low) +
                      " to " + std::to_string(high) + ", not '" + text + "'",
                  name};
  return value;
}

// Percent-encoded for a query: all but the unreserved characters.
std::string UrlEncoded(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

ApiResponse Queued(Store& store, const NewRequest& request, const CivilTime& now) {
  const std::int64_t id = store.Queue(request, now);
  ApiResponse response = Json(202, {{"id", id}, {"state", kStatePending}});
  response.location = std::string(kPrefix) + "/commands/" + std::to_string(id);
  return response;
}

// Every extension the exchange or the desk has named, with what the board shows.
// A telephone counts as closed from the last close command the exchange took for
// it until a class of service taken after it: the exchange reports no closing of
// its own, and a class is what the desk sets to open a telephone again.
json Rooms(Store& store, const CivilTime& now, const std::optional<std::string>& extension,
           const std::vector<RoomInfo>& list) {
  json rooms = json::array();
  for (const DeskRoom& r : store.DeskRooms(IsoDate(now) + "T" + ClockText(now), extension)) {
    rooms.push_back(
        {{"extension", r.extension},
         {"status", r.status1 ? json{{"status1", *r.status1},
                                     {"status2", r.status2.value_or("")},
                                     {"received_at", r.statusAt.value_or("")}}
                              : json(nullptr)},
         {"class", Nullable(r.classText)},
         {"open_alarms", r.openAlarms},
         {"next_wakeup", r.wakeupId ? json{{"id", *r.wakeupId},
                                           {"date", r.wakeupDate},
                                           {"time", r.wakeupTime},
                                           {"state", r.wakeupState}}
                                    : json(nullptr)},
         {"last_wakeup_result",
          r.lastWakeupKind ? json{{"answered", *r.lastWakeupKind == record_kind::kWakeupAnswered},
                                  {"received_at", r.lastWakeupAt.value_or("")}}
                           : json(nullptr)},
         {"closed_at", Nullable(r.closedAt)},
         {"meter_cleared_at", Nullable(r.meterClearedAt)}});
  }
  // The hotel's rooms in the list's order (by floor), each heard from or not, then
  // any other extension the exchange named.
  const json guests = RoomGuestsJson(store.db());  // the PMS's guest in house, by room
  const auto withGuests = [&](json& all) {
    for (json& room : all)
      room["guest"] = guests.value(room["extension"].get<std::string>(), json(nullptr));
    return all;
  };
  if (list.empty()) return withGuests(rooms);
  std::map<std::string, json> heard;
  for (json& room : rooms) {
    const std::string key = room["extension"].get<std::string>();
    heard[key] = std::move(room);
  }
  json ordered = json::array();
  for (const RoomInfo& info : list) {
    if (extension && info.extension != *extension) continue;
    json room;
    if (const auto it = heard.find(info.extension); it != heard.end()) {
      room = std::move(it->second);
      room["heard"] = true;
      heard.erase(it);
    } else {
      room = json::object();
      room["extension"] = info.extension;
      for (const char* none : {"status", "class", "next_wakeup", "last_wakeup_result", "closed_at",
                               "meter_cleared_at"})
        room[none] = nullptr;
      room["open_alarms"] = 0;
      room["heard"] = false;
    }
    room["floor"] = info.floor;
    room["name"] = info.name;
    ordered.push_back(std::move(room));
  }
  for (auto& [ext, room] : heard) {
    room["floor"] = nullptr;
    room["name"] = nullptr;
    room["heard"] = true;
    ordered.push_back(std::move(room));
  }
  return withGuests(ordered);
}

// A full export of calls as CSV, read row by row from a connection of its own
// (a year's calls are never in memory at once).
class CallCsv : public ApiStream {
 public:
  CallCsv(Store& store, const CallFilter& filter)
      : own_(store.path() == ":memory:"
                 ? nullptr
                 : std::make_unique<Store>(store.path(), StoreOpen::kExisting)),
        cursor_((own_ ? *own_ : store).db(), filter, CallOrder::kByStart) {}
  bool Next(std::string& out) override {
    if (!header_) {
      header_ = true;
      out += CsvHeader();
    }
    StoredCall call;
    for (int rows = 0; rows < 256; ++rows) {
      if (!cursor_.Next(call)) return false;
      out += CsvCall(call);
    }
    return true;
  }

 private:
  std::unique_ptr<Store> own_;
  CallCursor cursor_;
  bool header_ = false;
};

// Every route of the API: its path under /api/v1 ("{}" for one segment) and its
// methods, as the Allow header of a 405 gives them.
constexpr ApiRoute kRoutes[] = {
    {"/openapi.json", "GET"},  {"/link", "GET"},         {"/calls", "GET"},
    {"/rooms", "GET"},         {"/events", "GET"},       {"/wakeups", "POST"},
    {"/wakeups/{}", "DELETE"}, {"/commands", "POST"},    {"/commands/{}", "GET"},
    {"/tariff", "GET, PUT"},   {"/users", "GET"},        {"/users/{}", "PUT, DELETE"},
    {"/login", "POST"},        {"/logout", "POST"},      {"/session", "GET"},
    {"/alarm-acks", "POST"},   {"/pms/postings", "GET"},
};

// Whether a path matches a route's pattern, "{}" standing for one non-empty segment.
bool Matches(std::string_view pattern, std::string_view path) {
  const std::size_t brace = pattern.find("{}");
  if (brace == std::string_view::npos) return pattern == path;
  if (path.substr(0, brace) != pattern.substr(0, brace)) return false;
  const std::string_view segment = path.substr(std::min(brace, path.size()));
  return !segment.empty() && segment.find('/') == std::string_view::npos;
}

// "GET, HEAD" and so on for a path under /api/v1; empty when it is none of them.
std::string AllowedMethods(std::string_view path) {
  if (path.substr(0, kPrefix.size()) != kPrefix) return {};
  path.remove_prefix(kPrefix.size());
  for (const ApiRoute& route : kRoutes) {
    if (!Matches(route.path, path)) continue;
    std::string allow = route.methods;
    if (allow.rfind("GET", 0) == 0) allow.insert(3, ", HEAD");
    return allow;
  }
  return {};
}

constexpr std::string_view kCookieName = "pbxhost_session";

// The session token in a Cookie header ("a=1; pbxhost_session=T; b=2").
std::string SessionToken(const std::string& cookie) {
  std::string_view rest = cookie;
  while (!rest.empty()) {
    const std::size_t semicolon = rest.find(';');
    std::string_view pair = rest.substr(0, semicolon);
    while (!pair.empty() && pair.front() == ' ')
      pair.remove_prefix(1);
    if (pair.substr(0, kCookieName.size() + 1) == std::string(kCookieName) + "=")
      return std::string(pair.substr(kCookieName.size() + 1));
    rest = semicolon == std::string_view::npos ? "" : rest.substr(semicolon + 1);
  }
  return {};
}

}  // namespace

std::string ForeignRequestProblem(const ApiRequest& request, const std::vector<std::string>& hosts,
                                  const std::string& scheme) {
  // Names are compared as the browser sends them: lower case, exactly.
  std::string host = request.host;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::find(hosts.begin(), hosts.end(), host) == hosts.end())
    return "the front desk answers only requests to its own names, not to '" + request.host + "'";
  if (!request.origin.empty() &&
      std::none_of(hosts.begin(), hosts.end(),
                   [&](const std::string& h) { return request.origin == scheme + "://" + h; }))
    return "a request from another site (" + request.origin + ") is refused";
  const bool writes =
      request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  // A body that is not JSON; a change without a body (a logout) still needs its
  // CSRF token.
  if (writes && !request.body.empty() && request.contentType.rfind("application/json", 0) != 0)
    return "the body must be sent as application/json";
  return {};
}

ApiResponse Problem(int status, const std::string& title, const std::string& detail,
                    const std::string& field) {
  json body = {{"type", "about:blank"}, {"title", title}, {"status", status}, {"detail", detail}};
  if (!field.empty()) body["field"] = field;
  return ApiResponse{status, "application/problem+json", body.dump(), {}, {}, {}};
}

Api::Api(Store& store, std::function<CivilTime()> now, std::function<LinkView()> link)
    : store_(store), now_(std::move(now)), link_(std::move(link)) {
  roomsCaches_[&store_];  // every connection's entry made before any request
}

void Api::RequireLogin(const Accounts* accounts, Sessions::Clock clock) {
  accounts_ = accounts;
  sessions_ = std::make_unique<Sessions>(std::move(clock));
}

std::optional<ApiResponse> Api::Admit(const ApiRequest& request) {
  std::unique_lock hostsLock(hostsMutex_);
  const std::string foreign = ForeignRequestProblem(request, hosts_, scheme_);
  hostsLock.unlock();
  if (!foreign.empty()) return Problem(403, "Forbidden", foreign);
  if (accounts_ == nullptr) return std::nullopt;
  const std::string& p = request.path;
  if (p == "/api/v1/login" || p == "/api/v1/openapi.json") return std::nullopt;
  const std::optional<Session> session = sessions_->Find(SessionToken(request.cookie));
  if (!session) return Problem(401, "Unauthorized", "log in first");
  if (request.method != "GET" && request.method != "HEAD" && request.csrf != session->csrf)
    return Problem(403, "Forbidden", "the CSRF token is missing or stale; log in again");
  if (request.method == "POST" && p == "/api/v1/commands" && session->role != Role::kManager)
    return Problem(403, "Forbidden", "the commands to the telephones need the manager role");
  if ((p == "/api/v1/tariff" || p == "/api/v1/users" || p.rfind("/api/v1/users/", 0) == 0) &&
      session->role != Role::kManager)
    return Problem(403, "Forbidden", "the tariff and the users need the manager role");
  return std::nullopt;
}

ApiResponse Api::Login(const ApiRequest& request) {
  try {
    if (request.method != "POST")
      throw Refusal{405, request.method + " is not allowed on " + request.path, ""};
    const json body = ObjectBody(request.body, jsonDepth_);
    const std::string name = Field(body, "name", true, nullptr);
    const std::string password = Field(body, "password", true, nullptr);
    std::shared_lock reading(accountsMutex_);
    const LoginResult result = sessions_->Login(*accounts_, request.address, name, password);
    reading.unlock();
    if (result.outcome == LoginOutcome::kLocked) {
      const long seconds = static_cast<long>(result.wait.count());
      ApiResponse wait = Problem(
          429, "Too Many Requests",
          "too many failed logins from this address or for this name; try again in " +
              (seconds > 90 ? std::to_string((seconds + 59) / 60) + " minutes"
                            : std::to_string(seconds) + (seconds == 1 ? " second" : " seconds")));
      wait.retryAfter = seconds;
      return wait;
    }
    if (result.outcome == LoginOutcome::kWrong)
      return Problem(401, "Unauthorized", "wrong name or password");
    ApiResponse ok = Json(200, {{"user", result.session.user},
                                {"role", RoleName(result.session.role)},
                                {"csrf", result.session.csrf}});
    ok.setCookie = std::string(kCookieName) + "=" + result.token +
                   "; HttpOnly; Secure; SameSite=Strict; Path=/; Max-Age=" +
                   std::to_string(std::chrono::seconds(Sessions::kLifetime).count());
    return ok;
  } catch (const Refusal& r) {
    return ProblemOf(r);
  }
}

void Api::ServeHosts(std::vector<std::string> hosts, std::string scheme) {
  std::lock_guard lock(hostsMutex_);
  hosts_ = std::move(hosts);
  scheme_ = std::move(scheme);
}

void Api::Manage(Management management) {
  management_ = std::move(management);
}

ApiResponse Api::Tariffs(const ApiRequest& request) {
  if (request.method == "GET") {
    const std::shared_ptr<const Tariff> tariff =
        management_.tariff ? management_.tariff() : nullptr;
    if (!tariff) throw Refusal{404, "no tariff is in use; calls are stored without a charge", ""};
    std::ifstream file(management_.tariffPath, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return Json(200, {{"version", tariff->version},
                      {"currency", tariff->currency},
                      {"path", management_.tariffPath},
                      {"text", file ? json(text.str()) : json(nullptr)}});
  }
  if (request.method != "PUT")
    throw Refusal{405, request.method + " is not allowed on " + request.path, ""};
  if (!management_.useTariff || management_.tariffPath.empty())
    throw Refusal{404, "this desk has no tariff file to change", ""};
  const std::string text = Field(ObjectBody(request.body, jsonDepth_), "text", true, nullptr);
  std::shared_ptr<const Tariff> tariff;
  try {
    tariff = std::make_shared<const Tariff>(ParseTariff(text, management_.tariffPath));
  } catch (const TariffError& e) {
    throw Refusal{400, e.what(), "text"};
  }
  // Saved first: a tariff in use that the file does not hold would be lost at the
  // next start. Charges already stored keep the version they were rated by.
  try {
    SaveTariffText(management_.tariffPath, text);
  } catch (const std::runtime_error& e) {
    throw Refusal{500, e.what(), ""};
  }
  management_.useTariff(tariff);
  return Json(200, {{"version", tariff->version}, {"currency", tariff->currency}});
}

ApiResponse Api::Users(const ApiRequest& request, std::string_view name) {
  if (management_.accounts == nullptr || sessions_ == nullptr)
    throw Refusal{404, "the front desk has no users file", ""};
  Accounts& accounts = *management_.accounts;
  if (name.empty()) {
    if (request.method != "GET")
      throw Refusal{405, request.method + " is not allowed on " + request.path, ""};
    json users = json::array();
    std::shared_lock reading(accountsMutex_);
    for (const Account& a : accounts.list())
      users.push_back({{"name", a.name}, {"role", RoleName(a.role)}});
    return Json(200, users);
  }
  const std::string user(name);
  if (const std::string why = UserNameProblem(user); !why.empty()) throw Refusal{400, why, "name"};
  std::optional<Role> role;
  std::string password;
  if (request.method == "PUT") {
    const json body = ObjectBody(request.body, jsonDepth_);
    const std::string roleText = Field(body, "role", true, nullptr);
    role = ParseRole(roleText);
    if (!role) throw Refusal{400, "role must be desk or manager, not '" + roleText + "'", "role"};
    password = Field(body, "password", true, PasswordProblem);
  } else if (request.method != "DELETE") {
    throw Refusal{405, request.method + " is not allowed on " + request.path, ""};
  }
  std::unique_lock writing(accountsMutex_);
  const auto& list = accounts.list();
  const bool known =
      std::any_of(list.begin(), list.end(), [&](const Account& a) { return a.name == user; });
  if (!role && !known) throw Refusal{404, "no user " + user, "name"};
  const bool otherManager = std::any_of(list.begin(), list.end(), [&](const Account& a) {
    return a.name != user && a.role == Role::kManager;
  });
  if (role != Role::kManager && !otherManager)
    throw Refusal{409, "the last manager cannot be removed or made a desk user", "name"};
  Accounts changed = accounts;
  if (role) {
    changed.Set(user, *role, password);
  } else {
    changed.Remove(user);
  }
  try {
    changed.Save(management_.usersPath);
  } catch (const std::runtime_error& e) {
    throw Refusal{500, e.what(), ""};
  }
  accounts = std::move(changed);
  writing.unlock();
  sessions_->LogoutUser(user);  // a new password or role needs a new login
  if (!role) return Json(200, json::object());
  return Json(known ? 200 : 201, {{"name", user}, {"role", RoleName(*role)}});
}

std::vector<ApiRoute> ApiRoutes() {
  return {std::begin(kRoutes), std::end(kRoutes)};
}

ApiResponse Api::Handle(const ApiRequest& request) {
  const bool change = request.method != "GET" && request.method != "HEAD";
  // Who asks, before a logout ends the session.
  std::string who = "loopback";
  if (change && sessions_ != nullptr) {
    const std::optional<Session> session = sessions_->Find(SessionToken(request.cookie));
    who = session ? session->user : "?";
  }
  ApiRequest asked = request;
  asked.user = who;
  ApiResponse response = Answer(asked);
  if (response.status == 405 && response.allow.empty())
    response.allow = AllowedMethods(request.path);
  if (change) AuditLine(request, response, who);
  return response;
}

void Api::AuditLine(const ApiRequest& request, const ApiResponse& response, std::string who) {
  const bool login = request.path == "/api/v1/login";
  if ((response.status >= 400 && !login) || response.status == 405) return;
  if (login) {
    // The name tried, never the password; the answer holds the CSRF token.
    const json body = json::parse(request.body, nullptr, false);
    const auto name = body.is_object() ? body.find("name") : body.end();
    who = name != body.end() && name->is_string() ? name->get<std::string>() : "?";
    if (!UserNameProblem(who).empty()) who = "(not a user name)";
  }
  std::string line = "pbxhost: desk: " + who + " from " + request.address + ": ";
  if (login) {
    line += response.status == 200   ? "logged in"
            : response.status == 429 ? "login refused, too many failures"
                                     : "login failed";
  } else {
    std::string summary =
        response.body.size() > 160 ? response.body.substr(0, 160) + "..." : response.body;
    line +=
        request.method + " " + request.path + " " + std::to_string(response.status) + " " + summary;
  }
  if (auditLine_) auditLine_(line);
  try {
    std::lock_guard lock(mutex_);
    const CivilTime now = now_();
    store_.AddLog(IsoDateTime(now), line);
  } catch (const std::exception&) {
    // The change itself is stored; a busy log is no reason to refuse it.
  }
}

ApiResponse Api::Answer(const ApiRequest& request) {
  if (std::optional<ApiResponse> refused = Admit(request)) return *refused;
  // The hash of a login takes a while: outside the lock of the database.
  if (accounts_ != nullptr && request.path == "/api/v1/login") return Login(request);
  // Any tab of a session gets its token here (a new tab has none of its own).
  if (request.path == "/api/v1/session" && request.method == "GET") {
    if (accounts_ == nullptr)
      return Json(200, {{"user", nullptr}, {"role", "manager"}, {"csrf", ""}});
    const std::optional<Session> session = sessions_->Find(SessionToken(request.cookie));
    if (!session) return Problem(401, "Unauthorized", "log in first");
    return Json(
        200, {{"user", session->user}, {"role", RoleName(session->role)}, {"csrf", session->csrf}});
  }
  if (accounts_ != nullptr && request.path == "/api/v1/logout" && request.method == "POST") {
    sessions_->Logout(SessionToken(request.cookie));
    ApiResponse bye = Json(200, json::object());
    bye.setCookie =
        std::string(kCookieName) + "=; HttpOnly; Secure; SameSite=Strict; Path=/; Max-Age=0";
    return bye;
  }
  const auto route = [&](Store& store) {
    try {
      return Route(request, store);
    } catch (const Refusal& r) {
      return ProblemOf(r);
    } catch (const std::exception& e) {
      return Problem(503, "Service Unavailable", std::string("the database: ") + e.what());
    }
  };
  // Reads go to a connection of the pool, in parallel (WAL); changes to the one
  // connection that writes.
  if (request.method == "GET" && !readers_.empty()) {
    Reader& reader = *readers_[nextReader_++ % readers_.size()];
    std::lock_guard lock(reader.mutex);
    return route(*reader.store);
  }
  std::lock_guard lock(mutex_);
  return route(store_);
}

void Api::UseRoomList(std::vector<RoomInfo> rooms) {
  std::stable_sort(rooms.begin(), rooms.end(), [](const RoomInfo& a, const RoomInfo& b) {
    return a.floor.size() != b.floor.size() ? a.floor.size() < b.floor.size() : a.floor < b.floor;
  });
  roomList_ = std::move(rooms);
}

void Api::ReadFrom(const std::string& path, unsigned connections) {
  for (unsigned i = 0; i < connections; ++i) {
    auto reader = std::make_unique<Reader>();
    reader->store = std::make_unique<Store>(path, StoreOpen::kExisting);
    roomsCaches_[reader->store.get()];
    readers_.push_back(std::move(reader));
  }
}

ApiResponse Api::Route(const ApiRequest& request, Store& store) {
  const std::string& m = request.method;
  std::string_view path = request.path;
  if (path.substr(0, kPrefix.size()) != kPrefix)
    throw Refusal{404, "no such resource: " + request.path, ""};
  path.remove_prefix(kPrefix.size());
  const auto only = [&](const char* method) {
    if (m != method) throw Refusal{405, m + " is not allowed on " + request.path, ""};
  };
  const CivilTime now = now_();

  if (path == "/openapi.json") {
    only("GET");
    return ApiResponse{200, "application/json", kOpenApiJson, {}, {}, {}};
  }
  if (path == "/events") {
    only("GET");  // the server keeps it open; here it ends at once
    return ApiResponse{200, "text/event-stream", "", {}, {}, {}};
  }
  if (path == "/link") {
    only("GET");
    Query(request, {});
    const LinkView view = link_();
    json counts = json::object();
    for (const auto& [name, value] : view.counts)
      counts[name] = value;
    const QueueCounts stored = store.DeskQueue();
    const std::shared_ptr<const Tariff> tariff =
        management_.tariff ? management_.tariff() : nullptr;
    return Json(200, {{"phase", view.phase},
                      {"currency", tariff ? json(tariff->currency) : json(nullptr)},
                      {"counts", counts},
                      {"queue",
                       {{"pending", stored.pending},
                        {"sent", stored.sent},
                        {"done", stored.done},
                        {"failed", stored.failed}}}});
  }
  if (path == "/calls") {
    only("GET");
    const auto q = Query(request, {"extension", "since", "until", "limit", "after", "format"});
    CallFilter filter;
    if (const auto it = q.find("extension"); it != q.end()) {
      if (const std::string why = ExtensionProblem(it->second); !why.empty())
        throw Refusal{400, why, "extension"};
      filter.extension = it->second;
    }
    for (const char* bound : {"since", "until"}) {
      const auto it = q.find(bound);
      if (it == q.end()) continue;
      if (const std::string why = SinceProblem(it->second); !why.empty())
        throw Refusal{400, std::string(bound) + " " + why, bound};
      (std::string_view(bound) == "since" ? filter.since : filter.until) =
          std::string_view(bound) == "since" ? SinceBound(it->second) : UntilBound(it->second);
    }
    const auto format = q.find("format");
    if (format != q.end() && format->second != "json" && format->second != "csv")
      throw Refusal{400, "format must be json or csv, not '" + format->second + "'", "format"};
    if (format != q.end() && format->second == "csv") {
      if (q.count("limit") || q.count("after"))
        throw Refusal{400, "a CSV export has every call: no limit or after", "format"};
      ApiResponse csv{200, "text/csv; charset=utf-8", "", {}, {}, {}};
      csv.stream = std::make_shared<CallCsv>(store, filter);
      return csv;
    }
    const std::int64_t limit = Count(q, "limit", kDefaultPage, 1, kMaxPage);
    if (q.count("after")) filter.afterId = Count(q, "after", 0, 0, INT64_MAX);
    json calls = json::array();
    std::int64_t last = 0;
    store.ForEachCall(filter, CallOrder::kById, limit, [&](const StoredCall& c) {
      calls.push_back(CallJson(c));
      last = c.id;
    });
    ApiResponse page = Json(200, calls);
    // A full page may have a next one: from after its last call, with the same filters.
    if (static_cast<std::int64_t>(calls.size()) == limit) {
      std::string next = std::string(kPrefix) + "/calls?limit=" + std::to_string(limit) +
                         "&after=" + std::to_string(last);
      for (const char* name : {"extension", "since", "until"}) {
        if (const auto it = q.find(name); it != q.end())
          next += std::string("&") + name + "=" + UrlEncoded(it->second);
      }
      page.link = "<" + next + ">; rel=\"next\"";
    }
    return page;
  }
  if (path == "/rooms") {
    only("GET");
    const auto q = Query(request, {"extension"});
    std::optional<std::string> extension;
    if (const auto it = q.find("extension"); it != q.end()) {
      if (const std::string why = ExtensionProblem(it->second); !why.empty())
        throw Refusal{400, why, "extension"};
      extension = it->second;
    }
    if (extension) return Json(200, Rooms(store, now, extension, roomList_));
    if (sharedRooms_) {
      // With the event stream running every change is one it has seen: one answer
      // for every connection until the next change or minute, made by the first
      // to ask (the others wait for it rather than make it again).
      const std::string key =
          std::to_string(generation_.load()) + " " + IsoDate(now) + ClockText(now);
      std::lock_guard lock(sharedMutex_);
      if (shared_.key != key)
        shared_ = {key, Json(200, Rooms(store, now, std::nullopt, roomList_)).body};
      return ApiResponse{200, "application/json", shared_.body, {}, {}, {}};
    }
    // Every board asks for all rooms: the answer is made again only when the file
    // changed (another connection's commit moves data_version, this one's
    // total_changes) or the minute did.
    Statement version(store.db(),
                      "SELECT (SELECT data_version FROM pragma_data_version), total_changes()");
    version.Step();
    const std::string key = std::to_string(version.Int(0)) + " " + std::to_string(version.Int(1)) +
                            " " + IsoDate(now) + ClockText(now);
    version.Reset();
    RoomsCache& cache = roomsCaches_.at(&store);
    if (cache.key != key) cache = {key, Json(200, Rooms(store, now, std::nullopt, roomList_)).body};
    return ApiResponse{200, "application/json", cache.body, {}, {}, {}};
  }
  if (path == "/pms/postings") {  // the PMS link's postings (host/pms/pms_status.h)
    only("GET");
    const auto q = Query(request, {"state"});
    return Json(200, PostingsJson(store_.db(), q.count("state") ? q.at("state") : "", 500));
  }
  if (path == "/wakeups") {
    only("POST");
    const json body = ObjectBody(request.body, jsonDepth_);
    const std::string extension = Field(body, "extension", true, ExtensionProblem);
    const std::string clock = Field(body, "time", true, ClockProblem);
    std::string day = Field(body, "date", false, DateProblem);
    const bool force = Flag(body, "force");
    if (day.empty()) day = NextDate(now, *ParseClock(clock));
    if (const common::Problem passed = common::WakeupInThePast(now, day, clock); passed && !force)
      throw Refusal{400, *passed + "; give \"force\": true to queue it anyway", "time"};
    return Queued(store, {PBX_REQUEST_SET_WAKEUP, extension, std::nullopt, day, clock}, now);
  }
  if (path.substr(0, 9) == "/wakeups/") {
    only("DELETE");
    const std::int64_t id = IdSegment(path.substr(9));
    const std::optional<RequestRow> set = store.Request(id);
    if (!set || set->request.code != PBX_REQUEST_SET_WAKEUP)
      throw Refusal{404, "no wake-up call with id " + std::to_string(id), "id"};
    return Queued(store,
                  {PBX_REQUEST_CANCEL_WAKEUP, set->request.extension, std::nullopt,
                   set->request.wakeupDate, std::nullopt},
                  now);
  }
  if (path == "/alarm-acks") {
    only("POST");
    const std::string extension =
        Field(ObjectBody(request.body, jsonDepth_), "extension", true, ExtensionProblem);
    const std::string at = IsoDateTime(now);
    const std::int64_t id = store.AcknowledgeAlarms(extension, request.user, at);
    return Json(201, {{"id", id}, {"extension", extension}, {"by", request.user}, {"at", at}});
  }
  if (path == "/commands") {
    only("POST");
    const json body = ObjectBody(request.body, jsonDepth_);
    const std::string command = Field(body, "command", true, nullptr);
    const std::string extension = Field(body, "extension", true, ExtensionProblem);
    if (command == "class") {
      const std::string digit = Field(body, "class", true, ClassProblem);
      return Queued(store, {PBX_REQUEST_SET_CLASS, extension, digit, std::nullopt, std::nullopt},
                    now);
    }
    if (command == "close")
      return Queued(store, {PBX_REQUEST_CLOSE_PHONE, extension, {}, {}, {}}, now);
    if (command == "clear-meter")
      return Queued(store, {PBX_REQUEST_CLEAR_METER, extension, {}, {}, {}}, now);
    throw Refusal{400, "command must be one of class, close, clear-meter, not '" + command + "'",
                  "command"};
  }
  if (path == "/tariff") return Tariffs(request);
  if (path == "/users") return Users(request, {});
  // "/users/" is no user: a trailing slash must not list them.
  if (path.substr(0, 7) == "/users/" && path.size() > 7) return Users(request, path.substr(7));
  if (path.substr(0, 10) == "/commands/") {
    only("GET");
    const std::int64_t id = IdSegment(path.substr(10));
    const std::optional<RequestRow> row = store.Request(id);
    if (!row) throw Refusal{404, "no command with id " + std::to_string(id), "id"};
    return Json(200, CommandJson(*row));
  }
  throw Refusal{404, "no such resource: " + request.path, ""};
}

std::string Api::Events(EventMark& mark) {
  std::string out;
  for (const ApiEvent& e : TakeEvents(mark))
    out += "event: " + e.name + "\ndata: " + e.data + "\n\n";
  return out;
}

std::vector<ApiEvent> Api::TakeEvents(EventMark& mark) {
  std::lock_guard lock(mutex_);
  std::vector<ApiEvent> out;
  const auto emit = [&](const char* event, const json& data) {
    if (mark.started) out.push_back({event, data.dump()});
  };
  const LinkView view = link_();
  if (view.phase != mark.phase) emit("link", {{"phase", view.phase}});
  mark.phase = view.phase;
  // Another connection's commits move data_version, this one's total_changes.
  Statement version(store_.db(),
                    "SELECT (SELECT data_version FROM pragma_data_version), "
                    "total_changes()");
  version.Step();
  const std::int64_t dataVersion = version.Int(0);
  const std::int64_t ownChanges = version.Int(1);
  version.Reset();
  if (mark.started && dataVersion == mark.dataVersion && ownChanges == mark.ownChanges) return out;
  mark.dataVersion = dataVersion;
  mark.ownChanges = ownChanges;
  ++generation_;
  if (!mark.started) {
    // From now on: the newest row of each table, and the commands under way,
    // never a read of the year behind them.
    for (const char* table : {"wakeups", "room_status", "alarms", "alarm_acks", "desk_alarm_acks",
                              "events", "call_records", "requests"})
      mark.lastIds[table] = store_.LastId(table);
    for (const RequestRow& r : store_.OpenRequests())
      mark.openCommands[r.id] = r.state;
    mark.started = true;
    return out;
  }

  // Rows of the record tables after the mark: id, extension, kind, code, received_at.
  struct Source {
    const char* table;
    const char* event;
    const char* sql;
  };
  static constexpr Source kSources[] = {
      {"wakeups", "wakeup",
       "SELECT id, extension, kind, event_code, received_at FROM wakeups WHERE id > ? ORDER BY id"},
      {"room_status", "room",
       "SELECT id, extension, kind, status1 || '-' || status2, received_at FROM room_status "
       "WHERE id > ? ORDER BY id"},
      {"alarms", "alarm",
       "SELECT id, extension, kind, event_code, received_at FROM alarms WHERE id > ? ORDER BY id"},
      {"alarm_acks", "alarm",
       "SELECT id, extension, kind, '', received_at FROM alarm_acks WHERE id > ? ORDER BY id"},
      {"desk_alarm_acks", "alarm",
       "SELECT id, extension, 'desk', acked_by, acked_at FROM desk_alarm_acks WHERE id > ? "
       "ORDER BY id"},
      {"events", "alarm",
       "SELECT id, extension, source, event_code, received_at FROM events WHERE id > ? "
       "AND source = 'alarm' ORDER BY id"},
  };
  for (const Source& source : kSources) {
    std::int64_t& last = mark.lastIds[source.table];
    Statement select(store_.db(), source.sql);
    select.Bind(1, last);
    while (select.Step()) {
      last = select.Int(0);
      emit(source.event, {{"id", last},
                          {"extension", select.Text(1)},
                          {"kind", select.Text(2)},
                          {"code", select.Text(3)},
                          {"received_at", select.Text(4)}});
    }
  }
  std::int64_t& lastCall = mark.lastIds["call_records"];
  CallFilter after;
  after.afterId = lastCall;
  store_.ForEachCall(after, CallOrder::kById, std::nullopt, [&](const StoredCall& c) {
    emit("call", CallJson(c));
    lastCall = std::max(lastCall, c.id);
  });
  // Commands: new ones, and those whose state moved since they were shown.
  std::int64_t& lastCommand = mark.lastIds["requests"];
  std::vector<std::int64_t> open;
  for (const auto& [id, state] : mark.openCommands)
    open.push_back(id);
  for (const RequestRow& r : store_.RequestsSince(lastCommand, open)) {
    const auto open = mark.openCommands.find(r.id);
    const bool fresh = r.id > lastCommand;
    const bool moved = open != mark.openCommands.end() && open->second != r.state;
    if (fresh || moved) emit("command", CommandJson(r));
    const bool final =
        r.state == kStateDone || r.state == kStateFailed || r.state == kStateUnconfirmed;
    if (final) {
      if (open != mark.openCommands.end()) mark.openCommands.erase(open);
    } else if (fresh || open != mark.openCommands.end()) {
      mark.openCommands[r.id] = r.state;
    }
    if (fresh) lastCommand = r.id;
  }
  mark.started = true;
  return out;
}

}  // namespace pbx::host
