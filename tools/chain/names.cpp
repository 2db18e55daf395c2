// SPDX-License-Identifier: Apache-2.0
#include "chain/names.h"

#include <algorithm>
#include <charconv>

namespace pbx::chain {
namespace {

// Builds and reads back the slash-separated keys and topics that name a site's rows and messages.
// The builders join their arguments unchecked, while ParseKey and ParseTopic split the text into
// an exact number of levels and accept it only if every level passes its check. The split yields
// views into the caller's text, and the parsers copy them into strings before returning.
constexpr std::size_t kMaxSiteName = 64;

// Leaves out / and +, so a site name can neither add a level nor act as a topic wildcard.
bool SiteChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Splits "a/b/c" into its levels; nullopt when there are not exactly `count`.
template <std::size_t N>
std::optional<std::array<std::string_view, N>> Levels(std::string_view text) {
  std::array<std::string_view, N> levels;
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t slash = text.find('/');
    // The last level takes the rest, which must hold no slash: "a/b/c" with N = 2 leaves "b/c"
    // here and is refused. Empty levels pass, so callers check the content.
    if (i + 1 == N) {
      if (slash != std::string_view::npos) return std::nullopt;
      levels[i] = text;
    } else {
      if (slash == std::string_view::npos) return std::nullopt;
      levels[i] = text.substr(0, slash);
      text.remove_prefix(slash + 1);
    }
  }
  return levels;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

}  // namespace

bool ValidSiteName(std::string_view site) {
  // "hub" is the centre's own level (pbx/hub/status).
  return site != "hub" && !site.empty() && site.size() <= kMaxSiteName &&
         std::all_of(site.begin(), site.end(), SiteChar);
}

bool ValidDatabaseId(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // Groups of 8-4-4-4-12 put the dashes at 8, 13, 18 and 23, and the last twelve digits end at
    // index 35.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Key(std::string_view site, std::string_view database, std::string_view table,
                std::int64_t rowId) {
  return Join({site, database, table, std::to_string(rowId)});
}

std::optional<KeyParts> ParseKey(std::string_view key) {
  const auto levels = Levels<4>(key);
  if (!levels) return std::nullopt;
  const auto& [site, database, table, id] = *levels;
  if (!ValidSiteName(site) || !ValidDatabaseId(database) || !IsForwardedTable(table))
    return std::nullopt;
  std::int64_t rowId = 0;
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), rowId);
  // from_chars stops at the first character that is no digit, so "12x" parses as 12 and only the
  // end check refuses it. Row ids start at 1.
  if (id.empty() || error != std::errc() || end != id.data() + id.size() || rowId < 1)
    return std::nullopt;
  return KeyParts{std::string(site), std::string(database), std::string(table), rowId};
}

std::string RecordsTopic(std::string_view site, std::string_view table) {
  return Join({"pbx", site, "records", table});
}
std::string StatusTopic(std::string_view site) {
  return Join({"pbx", site, "status"});
}
std::string CommandsTopic(std::string_view site) {
  return Join({"pbx", site, "commands"});
}
std::string ConfirmTopic(std::string_view site) {
  return Join({"pbx", site, "confirm"});
}

std::optional<TopicParts> ParseTopic(std::string_view topic) {
  // Must come first: ValidSiteName refuses "hub", so the code below would return nullopt for this
  // topic.
  if (topic == kHubStatusTopic) return TopicParts{TopicParts::Kind::kHubStatus, {}, {}};
  if (const auto four = Levels<4>(topic)) {
    const auto& l = *four;
    if (l[0] == "pbx" && ValidSiteName(l[1]) && l[2] == "records" && IsForwardedTable(l[3]))
      return TopicParts{TopicParts::Kind::kRecords, std::string(l[1]), std::string(l[3])};
    return std::nullopt;
  }
  const auto three = Levels<3>(topic);
  if (!three || (*three)[0] != "pbx" || !ValidSiteName((*three)[1])) return std::nullopt;
  const std::string_view last = (*three)[2];
  TopicParts parts{TopicParts::Kind::kStatus, std::string((*three)[1]), {}};
  if (last == "status") return parts;
  // The comma sets the kind, then returns parts.
  if (last == "commands") return parts.kind = TopicParts::Kind::kCommands, parts;
  if (last == "confirm") return parts.kind = TopicParts::Kind::kConfirm, parts;
  return std::nullopt;
}

}  // namespace pbx::chain
