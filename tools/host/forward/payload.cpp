// SPDX-License-Identifier: Apache-2.0
#include "host/forward/payload.h"

#include <nlohmann/json.hpp>

#include "chain/names.h"
#include "host/checks.h"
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

std::string RecordPayload(const Sender& sender, const OutboxEntry& entry) {
  json payload = {{"schema", chain::kWireSchema},
                  {"key", chain::Key(sender.site, sender.database, entry.table, entry.rowId)},
                  {"site", sender.site},
                  {"database", sender.database},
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
                  {"database", s.database},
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

std::string OfflinePayload(const Sender& sender) {
  return Dump({{"schema", chain::kWireSchema},
               {"site", sender.site},
               {"database", sender.database},
               {"state", "offline"}});
}

namespace {

// The command, with its id in *id as soon as the id is known to be good.
std::optional<CentralCommand> ReadCommand(const Sender& sender, std::string_view payload,
                                          std::string* problem, std::string* id, bool* elsewhere) {
  const std::optional<json> object = ReadObject(payload, kMaxCommandBytes, problem);
  if (!object) return std::nullopt;
  if (const auto to = TextMember(*object, "site", false, problem); to && *to != sender.site) {
    *problem = "meant for the site " + *to;
    *elsewhere = true;
    return std::nullopt;
  }
  if (!problem->empty()) return std::nullopt;
  // null or absent: the centre has not heard of any database of this site yet.
  if (const auto to = TextMember(*object, "database", false, problem);
      to && *to != sender.database) {
    *problem = "meant for the database " + *to;
    *elsewhere = true;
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

std::optional<CentralCommand> ParseCommand(const Sender& sender, std::string_view payload,
                                           std::string* problem, std::string* refusedId,
                                           bool* elsewhere) {
  std::string id;
  bool notOurs = false;
  std::optional<CentralCommand> command = ReadCommand(sender, payload, problem, &id, &notOurs);
  if (!command && refusedId != nullptr) *refusedId = notOurs ? std::string() : id;
  if (elsewhere != nullptr) *elsewhere = notOurs;
  return command;
}

namespace {

// The rows of a confirmation: keys of this site and database, each with its seq.
bool ReadConfirmedRows(const Sender& sender, const json& list, std::vector<ConfirmedEntry>* rows,
                       std::string* problem) {
  if (!list.is_array()) {
    *problem = "rows must be a list";
    return false;
  }
  rows->reserve(list.size());
  for (const json& row : list) {
    const auto key = row.is_object() ? row.find("key") : row.end();
    const auto seq = row.is_object() ? row.find("seq") : row.end();
    const std::optional<chain::KeyParts> parts = key != row.end() && key->is_string()
                                                     ? chain::ParseKey(key->get<std::string>())
                                                     : std::nullopt;
    if (!parts) {
      *problem = "not a key: " + Dump(row);
      return false;
    }
    if (parts->site != sender.site || parts->database != sender.database) {
      *problem = "a key of the site " + parts->site + ", database " + parts->database;
      return false;
    }
    if (seq == row.end() || !seq->is_number_integer() || seq->get<std::int64_t>() < 1) {
      *problem = "no seq for " + parts->table + "/" + std::to_string(parts->rowId);
      return false;
    }
    rows->push_back({parts->table, parts->rowId, seq->get<std::int64_t>()});
  }
  return true;
}

}  // namespace

std::optional<Confirmation> ParseConfirm(const Sender& sender, std::string_view payload,
                                         std::string* problem) {
  const std::optional<json> object = ReadObject(payload, kMaxConfirmBytes, problem);
  if (!object) return std::nullopt;
  const auto database = TextMember(*object, "database", true, problem);
  if (!database) return std::nullopt;
  Confirmation confirmation;
  if (*database != sender.database) {
    confirmation.ours = false;
    return confirmation;
  }
  const auto notice = TextMember(*object, "notice", false, problem);
  if (!problem->empty()) return std::nullopt;
  if (notice == "another_database") {
    const auto centre = TextMember(*object, "centre_database", true, problem);
    if (!centre) return std::nullopt;
    if (!chain::ValidDatabaseId(*centre)) {
      *problem = "centre_database is no database id";
      return std::nullopt;
    }
    confirmation.notice = Confirmation::Notice::kAnotherDatabase;
    confirmation.centreDatabase = *centre;
    return confirmation;
  }
  if (notice == "adopted") {
    confirmation.notice = Confirmation::Notice::kAdopted;
    return confirmation;
  }
  if (notice) {
    *problem = "notice '" + *notice + "'";
    return std::nullopt;
  }
  const auto rows = object->find("rows");
  if (rows == object->end()) {
    *problem = "rows must be a list";
    return std::nullopt;
  }
  if (!ReadConfirmedRows(sender, *rows, &confirmation.rows, problem)) return std::nullopt;
  return confirmation;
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
