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

#include "store.h"

namespace pbx::host::forward {

// Beyond these a payload from the centre is refused unread: a command is a few
// hundred bytes, a confirmation a key (under 100 bytes) per committed row.
inline constexpr std::size_t kMaxCommandBytes = 4096;
inline constexpr std::size_t kMaxConfirmBytes = 1u << 20;
// The centre's id of a command: printable ASCII, like a UUID.
inline constexpr std::size_t kMaxCentralIdLength = 64;

// pbx/<site>/records/<table>: one outbox entry and its row.
std::string RecordPayload(std::string_view site, const OutboxEntry& entry);

struct SiteStatus {
  std::string site;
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
std::string OfflinePayload(std::string_view site);

// pbx/<site>/commands.
struct CentralCommand {
  std::string id;
  NewRequest request;
};
// nullopt and the reason in *problem when it cannot be queued as it is; *refusedId
// then holds the command's id when it had a good one (so that the refusal can be
// reported to the centre), else stays empty.
std::optional<CentralCommand> ParseCommand(std::string_view site, std::string_view payload,
                                           std::string* problem, std::string* refusedId = nullptr);

// pbx/<site>/confirm: {"schema":1,"keys":["<site>/<table>/<id>", ...]}, as
// (table, row id) of this site's rows.
std::optional<std::vector<std::pair<std::string, std::int64_t>>> ParseConfirm(
    std::string_view site, std::string_view payload, std::string* problem);

// pbx/hub/status: true online, false offline; nullopt (and *problem) when unreadable.
std::optional<bool> ParseHubStatus(std::string_view payload, std::string* problem);

}  // namespace pbx::host::forward
