// SPDX-License-Identifier: Apache-2.0
// The JSON a site sends to the chain's centre and reads from it (docs/chain.md):
// a stored row, the site's status, and, from the centre, a command for the queue,
// the keys it has committed and its own status. Every payload carries the schema
// version; one of another version, of another site, with a bad field or too big
// is refused with the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/store/store.h"

namespace pbx::host::forward {

// Beyond these a payload from the centre is refused unread: a command is a few
// hundred bytes, a confirmation a key (under 100 bytes) per committed row.
inline constexpr std::size_t kMaxCommandBytes = 4096;
inline constexpr std::size_t kMaxConfirmBytes = 1u << 20;
// The centre's id of a command: printable ASCII, like a UUID.
inline constexpr std::size_t kMaxCentralIdLength = 64;

// Who a site is: its name and its database's identity (Store::DatabaseId).
struct Sender {
  std::string site;
  std::string database;
};

// pbx/<site>/records/<table>: one outbox entry and its row.
std::string RecordPayload(const Sender& sender, const OutboxEntry& entry);

struct SiteStatus {
  std::string site;
  std::string database;
  std::string at;                           // UTC, e.g. 2026-12-24T05:31:07Z
  std::string link;                         // up, down, stopped
  std::string phase;                        // the status line's phase
  std::optional<std::string> lastRecordAt;  // ISO local time
  std::int64_t outbox = 0;
  std::string pbxhost;
  std::string driver;
};
// pbx/<site>/status, retained: the site online, its link and its outbox.
std::string StatusPayload(const SiteStatus& status);
// The last will the broker publishes when the site goes away.
std::string OfflinePayload(const Sender& sender);

// pbx/<site>/commands.
struct CentralCommand {
  std::string id;
  NewRequest request;
};
// nullopt and the reason in *problem when it cannot be queued as it is; *refusedId
// then holds the command's id when it had a good one (so that the refusal can be
// reported to the centre), else stays empty. A command the centre meant for
// another database under this site's name (another pbxhost's) is nullopt with
// *elsewhere true: not this site's to queue or refuse.
std::optional<CentralCommand> ParseCommand(const Sender& sender, std::string_view payload,
                                           std::string* problem, std::string* refusedId = nullptr,
                                           bool* elsewhere = nullptr);

// pbx/<site>/confirm: the rows of this database the centre committed, or a notice
// about this database.
struct Confirmation {
  enum class Notice {
    kNone,
    kAnotherDatabase,  // the centre holds the site's name for centreDatabase
    kAdopted,          // an operator made this database the site's: send what is held
  };
  // Of another database under this site's name: none of this one's business.
  bool ours = true;
  std::vector<ConfirmedEntry> rows;
  Notice notice = Notice::kNone;
  std::string centreDatabase;
};
// {"schema":2,"site":...,"database":...,"rows":[{"key":"<site>/<database>/<table>/<id>",
// "seq":N}, ...]} or {..., "notice":"another_database","centre_database":...} or
// {..., "notice":"adopted"}; nullopt and *problem when it is no such payload.
std::optional<Confirmation> ParseConfirm(const Sender& sender, std::string_view payload,
                                         std::string* problem);

// pbx/hub/status: true online, false offline; nullopt (and *problem) when unreadable.
std::optional<bool> ParseHubStatus(std::string_view payload, std::string* problem);

}  // namespace pbx::host::forward
