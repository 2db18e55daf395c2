// SPDX-License-Identifier: Apache-2.0
#include "host/pms/pms_status.h"

#include "host/cli/report.h"

namespace pbx::host {

// Reports the PMS link as text, JSON and metrics from two sources. The status and the lists of
// guests and postings are read from the database, so they can be had without the link's own
// objects, while the metrics come from a PmsView of the running link. ReadPmsStatus gives nothing
// until a link state has been stored; its result then goes to PmsStatusText or PmsStatusJson,
// whose caller says whether the host is running.
std::optional<PmsStatus> ReadPmsStatus(Database& db) {
  Statement meta(db, "SELECT link_state, link_at FROM pms_meta WHERE link_state IS NOT NULL");
  if (!meta.Step()) return std::nullopt;
  PmsStatus status{meta.Text(0), meta.Text(1), CountPostings(db)};
  Statement guests(db, "SELECT count(*) FROM pms_guests");
  if (guests.Step()) status.guests = guests.Int(0);
  Statement waiting(db, "SELECT count(*) FROM pms_outbound");
  if (waiting.Step()) status.waiting = waiting.Int(0);
  return status;
}

namespace {

std::string StateOf(const PmsStatus& s, bool running) {
  // The stored state outlives the process that wrote it: after a crash the table may still say
  // "alive", so the caller's word on running comes first.
  return running && s.state != "stopped" ? s.state : "not running";
}

}  // namespace

std::string PmsStatusText(const PmsStatus& s, bool running) {
  const PostingCounts& p = s.postings;
  // A posting that was sent but not yet answered still counts as to post: 2 queued and 1 sent show
  // as 3.
  return StateOf(s, running) + " (since " + s.at +
         "); postings: " + std::to_string(p.queued + p.sent) + " to post, " +
         std::to_string(p.posted) + " posted, " + std::to_string(p.refused) + " refused, " +
         std::to_string(p.held) + " held; " + std::to_string(s.guests) + " guests in house";
}

std::string PmsStatusJson(const PmsStatus& s, bool running) {
  const PostingCounts& p = s.postings;
  return "{\"state\": " + JsonString(StateOf(s, running)) + ", \"since\": " + JsonString(s.at) +
         ", \"postings\": {\"queued\": " + std::to_string(p.queued + p.sent) +
         ", \"posted\": " + std::to_string(p.posted) +
         ", \"refused\": " + std::to_string(p.refused) + ", \"held\": " + std::to_string(p.held) +
         "}, \"guests\": " + std::to_string(s.guests) +
         ", \"records_waiting\": " + std::to_string(s.waiting) + "}";
}

nlohmann::json RoomGuestsJson(Database& db) {
  // Starts as an object, so that no guests gives {} and not null.
  nlohmann::json rooms = nlohmann::json::object();
  for (const RoomGuest& guest : RoomGuests(db)) {
    nlohmann::json g = {{"since", guest.since}};
    // An empty name or language is left out, so a reader must not count on either key.
    if (!guest.name.empty()) g["name"] = guest.name;
    if (!guest.language.empty()) g["language"] = guest.language;
    rooms[guest.room] = std::move(g);
  }
  return rooms;
}

nlohmann::json PostingsJson(Database& db, const std::string& state, int limit) {
  // The state is bound once and used twice: an empty one matches every posting. The newest come
  // first, so the limit drops the oldest.
  Statement select(db,
                   "SELECT id, room, at, duration_s, dialled, amount, article, quantity, state, "
                   "number, answer, answer_text, tries FROM pms_postings "
                   "WHERE ?1 = '' OR state = ?1 ORDER BY id DESC LIMIT ?2");
  select.BindAll(state, std::int64_t{limit});
  nlohmann::json postings = nlohmann::json::array();
  while (select.Step()) {
    nlohmann::json p = {{"id", select.Int(0)},       {"room", select.Text(1)},
                        {"at", select.Text(2)},      {"duration_s", select.Int(3)},
                        {"dialled", select.Text(4)}, {"amount_cents", nullptr},
                        {"state", select.Text(8)},   {"number", select.Int(9)},
                        {"answer", select.Text(10)}, {"answer_text", select.Text(11)},
                        {"tries", select.Int(12)}};
    // The key is there even without an amount, as null, which keeps an unknown price apart from a
    // price of 0.
    if (const auto amount = select.OptionalInt(5)) p["amount_cents"] = *amount;
    // A posting without an article gets neither key, so its stored quantity is not shown.
    if (!select.Text(6).empty()) {
      p["article"] = select.Text(6);
      p["quantity"] = select.Int(7);
    }
    postings.push_back(std::move(p));
  }
  return postings;
}

std::string PmsMetricsText(const PmsView& v) {
  std::string out =
      "# HELP pbxhost_pms_link_up 1 while the PMS link is alive, else 0.\n"
      "# TYPE pbxhost_pms_link_up gauge\n"
      "pbxhost_pms_link_up " +
      std::string(v.state == "alive" ? "1" : "0") +
      "\n# HELP pbxhost_pms_connections_total Connections to the PMS made by this run.\n"
      "# TYPE pbxhost_pms_connections_total counter\n"
      "pbxhost_pms_connections_total " +
      std::to_string(v.connections) +
      "\n# HELP pbxhost_pms_postings Postings by state: queued (waiting for the PMS, or its "
      "answer), posted, refused (kept, not sent again), held (outside a stay, never sent).\n"
      "# TYPE pbxhost_pms_postings gauge\n";
  // Each state gets its line even at 0, so a series does not vanish when its count falls to none.
  // The view's queued already includes the posting sent.
  for (const auto& [state, n] : {std::pair{"queued", v.queued}, std::pair{"posted", v.posted},
                                 std::pair{"refused", v.refused}, std::pair{"held", v.held}}) {
    out += std::string("pbxhost_pms_postings{state=\"") + state + "\"} " + std::to_string(n) + "\n";
  }
  out +=
      "# HELP pbxhost_pms_guests Rooms with a guest in house, as the PMS announced them.\n"
      "# TYPE pbxhost_pms_guests gauge\n"
      "pbxhost_pms_guests " +
      std::to_string(v.guests) + "\n";
  return out;
}

}  // namespace pbx::host
