// SPDX-License-Identifier: Apache-2.0
#include "forward/payload.h"

#include <nlohmann/json.hpp>

#include "chain/names.h"
#include "checks.h"
#include "pbxdriver/pbxdriver.h"

namespace pbx::host::forward {

namespace {

using nlohmann::json;

std::string Dump(const json& value) {
  // Texts are UTF-8 already; a stray byte is replaced rather than stopping a send.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The object of a payload from the centre, its schema checked; nullopt and the
// reason otherwise.
std::optional<json> ReadObject(std::string_view payload, std::size_t maxBytes,
                               std::string* problem) {
  problem->clear();
  if (payload.size() > maxBytes) {
    *problem = "too big (" + std::to_string(payload.size()) + " bytes, at most " +
               std::to_string(maxBytes) + ")";
    return std::nullopt;
  }
  json value = json::parse(payload, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    *problem = "not a JSON object";
    return std::nullopt;
  }
  const auto schema = value.find("schema");
  if (schema == value.end() || !schema->is_number_integer() ||
      schema->get<std::int64_t>() != chain::kWireSchema) {
    *problem = "schema " + (schema == value.end() ? std::string("missing") : schema->dump()) +
               ", this site reads " + std::to_string(chain::kWireSchema);
    return std::nullopt;
  }
  return value;
}

// A member that must be text (or, when optional, absent or null).
std::optional<std::string> TextMember(const json& object, const char* name, bool required,
                                      std::string* problem) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    if (required) *problem = std::string(name) + " is missing";
    return std::nullopt;
  }
  if (!it->is_string()) {
    *problem = std::string(name) + " must be text";
    return std::nullopt;
  }
  return it->get<std::string>();
}

bool PrintableId(const std::string& id) {
  if (id.empty() || id.size() > kMaxCentralIdLength) return false;
  for (const char c : id)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

}  // namespace

std::string RecordPayload(std::string_view site, const OutboxEntry& entry) {
  json payload = {{"schema", chain::kWireSchema},
                  {"key", chain::Key(site, entry.table, entry.rowId)},
                  {"site", site},
                  {"table", entry.table},
                  {"id", entry.rowId},
                  {"seq", entry.seq},
                  {"committed_at", entry.committedAt},
                  {"row", entry.row}};
  return Dump(payload);
}

std::string StatusPayload(const SiteStatus& s) {
  json payload = {{"schema", chain::kWireSchema},
                  {"site", s.site},
                  {"state", "online"},
                  {"at", s.at},
                  {"link", s.link},
                  {"phase", s.phase},
                  {"last_record_at", s.lastRecordAt ? json(*s.lastRecordAt) : json(nullptr)},
                  {"outbox", s.outbox},
                  {"pbxhost", s.pbxhost},
                  {"driver", s.driver}};
  return Dump(payload);
}

std::string OfflinePayload(std::string_view site) {
  return Dump({{"schema", chain::kWireSchema}, {"site", site}, {"state", "offline"}});
}

namespace {

// The command, with its id in *id as soon as the id is known to be good.
std::optional<CentralCommand> ReadCommand(std::string_view site, std::string_view payload,
                                          std::string* problem, std::string* id) {
  const std::optional<json> object = ReadObject(payload, kMaxCommandBytes, problem);
  if (!object) return std::nullopt;
  if (const auto to = TextMember(*object, "site", false, problem); to && *to != site) {
    *problem = "meant for the site " + *to;
    return std::nullopt;
  }
  if (!problem->empty()) return std::nullopt;
  CentralCommand command;
  const auto centralId = TextMember(*object, "id", true, problem);
  if (!centralId) return std::nullopt;
  if (!PrintableId(*centralId)) {
    *problem =
        "id must be 1 to " + std::to_string(kMaxCentralIdLength) + " printable ASCII characters";
    return std::nullopt;
  }
  command.id = *centralId;
  *id = *centralId;
  const auto code = TextMember(*object, "code", true, problem);
  const auto extension = TextMember(*object, "extension", true, problem);
  if (!code || !extension) return std::nullopt;
  NewRequest& r = command.request;
  r.code = *code;
  r.extension = *extension;
  if (std::string bad = ExtensionProblem(r.extension); !bad.empty()) {
    *problem = bad;
    return std::nullopt;
  }
  // Each code takes its own fields, checked as the command line checks them;
  // members another code uses are not queued.
  const auto field = [&](const char* name, std::string (*check)(const std::string&),
                         std::optional<std::string>& into, bool required = true) {
    into = TextMember(*object, name, required, problem);
    if (into) *problem = check(*into);
    return problem->empty();
  };
  // A wake-up's date may be left to the site (null or absent): the caller takes
  // the next such time, or today, by this site's clock.
  bool ok = true;
  if (r.code == PBX_REQUEST_SET_CLASS) {
    ok = field("class_value", ClassProblem, r.classValue);
  } else if (r.code == PBX_REQUEST_SET_WAKEUP) {
    ok = field("wakeup_date", DateProblem, r.wakeupDate, false) &&
         field("wakeup_time", ClockProblem, r.wakeupTime);
  } else if (r.code == PBX_REQUEST_CANCEL_WAKEUP) {
    ok = field("wakeup_date", DateProblem, r.wakeupDate, false);
  } else if (r.code != PBX_REQUEST_CLOSE_PHONE && r.code != PBX_REQUEST_CLEAR_METER) {
    *problem = "unknown code '" + r.code + "'";
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return command;
}

}  // namespace

std::optional<CentralCommand> ParseCommand(std::string_view site, std::string_view payload,
                                           std::string* problem, std::string* refusedId) {
  std::string id;
  std::optional<CentralCommand> command = ReadCommand(site, payload, problem, &id);
  if (!command && refusedId != nullptr) *refusedId = id;
  return command;
}

std::optional<std::vector<std::pair<std::string, std::int64_t>>> ParseConfirm(
    std::string_view site, std::string_view payload, std::string* problem) {
  const std::optional<json> object = ReadObject(payload, kMaxConfirmBytes, problem);
  if (!object) return std::nullopt;
  const auto keys = object->find("keys");
  if (keys == object->end() || !keys->is_array()) {
    *problem = "keys must be a list";
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::int64_t>> rows;
  rows.reserve(keys->size());
  for (const json& key : *keys) {
    const std::optional<chain::KeyParts> parts =
        key.is_string() ? chain::ParseKey(key.get<std::string>()) : std::nullopt;
    if (!parts) {
      *problem = "not a key: " + Dump(key);
      return std::nullopt;
    }
    if (parts->site != site) {
      *problem = "a key of the site " + parts->site;
      return std::nullopt;
    }
    rows.emplace_back(parts->table, parts->rowId);
  }
  return rows;
}

std::optional<bool> ParseHubStatus(std::string_view payload, std::string* problem) {
  const std::optional<json> object = ReadObject(payload, kMaxCommandBytes, problem);
  if (!object) return std::nullopt;
  const auto state = TextMember(*object, "state", true, problem);
  if (!state) return std::nullopt;
  if (*state != "online" && *state != "offline") {
    *problem = "state '" + *state + "'";
    return std::nullopt;
  }
  return *state == "online";
}

}  // namespace pbx::host::forward
