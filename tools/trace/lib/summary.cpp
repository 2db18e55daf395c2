// SPDX-License-Identifier: Apache-2.0
#include "summary.h"

#include <algorithm>
#include <iomanip>

#include "json.h"
#include "sim/lib/frame.h"

namespace pbxtrace {

namespace type = pbxsim::type;

namespace {

bool IsRecordType(uint8_t t) {
  switch (t) {
    case type::kCallRecord:
    case type::kClassReport:
    case type::kAlarm:
    case type::kRoomStatus:
    case type::kWakeupStatus:
    case type::kAlarmSecondForm:
      return true;
    default:
      return false;
  }
}

}  // namespace

uint64_t Summary::BadFrameCount() const {
  uint64_t n = 0;
  for (const auto& [verdict, count] : badFrames)
    n += count;
  return n;
}

int64_t Summary::MedianAnswer() const {
  if (answerSeconds.empty()) return 0;
  std::vector<int64_t> sorted = answerSeconds;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                   sorted.end());
  return sorted[sorted.size() / 2];
}

int64_t Summary::MaxAnswer() const {
  return answerSeconds.empty() ? 0 : *std::max_element(answerSeconds.begin(), answerSeconds.end());
}

Summary Summarise(std::span<const Packet> packets, std::string title, uint64_t lines) {
  Summary s;
  s.title = std::move(title);
  s.lines = lines;
  if (!packets.empty()) {
    s.dated = packets.front().dated;
    s.first = packets.front().when;
    s.last = packets.back().when;
  }
  for (size_t i = 0; i < packets.size(); ++i) {
    const Packet& p = packets[i];
    if (i > 0 && p.when - packets[i - 1].when > s.longestSilence) {
      s.longestSilence = p.when - packets[i - 1].when;
      s.longestSilenceEnd = p.when;
    }
    if (p.verdict == Verdict::kUnreadable) {
      ++s.unreadableLines;
      continue;
    }
    const bool rx = p.direction == Direction::kReceived;
    if (rx) s.receivedBytes += p.leading + p.bytes.size();
    s.strayBytes += p.leading;
    if (IsBad(p.verdict)) {
      if (rx && p.verdict != Verdict::kNoise) ++s.badFrames[VerdictName(p.verdict)];
      // A broken record, as far as its type byte came.
      if (rx && p.type && IsRecordType(*p.type) && p.answer != "ACK")
        s.unacknowledged.push_back(&p);
      continue;
    }
    (rx ? s.received : s.transmitted)[p.name] += 1;
    if (p.duplicate) ++s.duplicates;
    if (p.record) {
      ++s.records[p.kind];
      if (p.answer != "ACK") s.unacknowledged.push_back(&p);
    }
    if (p.request) {
      ++s.requests;
      if (p.repeat > 0) ++s.repeats;
      if (p.answerSeconds) {
        s.answerSeconds.push_back(*p.answerSeconds);
      } else if (!p.answer.empty()) {
        ++s.unansweredRequests;
      }
    }
    if (!p.type) continue;
    const uint8_t t = *p.type;
    if (t == type::kNack) ++(rx ? s.nacksReceived : s.nacksSent);
    if (t == type::kErr) ++(rx ? s.errsReceived : s.errsSent);
    if (!rx && t == type::kLinkStart) ++s.linkStarts;
    if (!rx && t == type::kLogin) ++s.logins;
    if (!rx && t == type::kSetClock) ++s.clockSettings;
  }
  return s;
}

namespace {

void Counts(std::ostream& out, const char* label, const std::map<std::string, uint64_t>& counts) {
  uint64_t total = 0;
  for (const auto& [name, n] : counts)
    total += n;
  out << "  " << std::left << std::setw(22) << label << total;
  const char* sep = "  (";
  for (const auto& [name, n] : counts) {
    out << sep << name << ' ' << n;
    sep = ", ";
  }
  out << (counts.empty() ? "" : ")") << '\n';
}

void Line(std::ostream& out, const char* label, const std::string& value) {
  out << "  " << std::left << std::setw(22) << label << value << '\n';
}

std::string Where(const Packet& p) {
  return p.file + ":" + std::to_string(p.line);
}

}  // namespace

void WriteSummary(std::ostream& out, const Summary& s) {
  out << s.title << '\n';
  Line(out, "lines",
       std::to_string(s.lines) +
           (s.unreadableLines ? " (" + std::to_string(s.unreadableLines) + " unreadable)" : ""));
  if (s.lines > 0)
    Line(out, "from", FormatWhen(s.first, s.dated) + " to " + FormatWhen(s.last, s.dated));
  Counts(out, "frames received", s.received);
  Counts(out, "frames sent", s.transmitted);
  Counts(out, "records", s.records);
  Line(out, "duplicates", std::to_string(s.duplicates));
  Line(out, "NACK / ERR received",
       std::to_string(s.nacksReceived) + " / " + std::to_string(s.errsReceived));
  Line(out, "NACK / ERR sent", std::to_string(s.nacksSent) + " / " + std::to_string(s.errsSent));
  Counts(out, "bad frames received", s.badFrames);
  Line(out, "stray bytes",
       std::to_string(s.strayBytes) + " of " + std::to_string(s.receivedBytes) + " received");
  Line(out, "link starts", std::to_string(s.linkStarts));
  Line(out, "logins", std::to_string(s.logins));
  Line(out, "clock settings", std::to_string(s.clockSettings));
  Line(out, "longest silence",
       std::to_string(s.longestSilence) + " s" +
           (s.longestSilence > 0 ? ", until " + FormatWhen(s.longestSilenceEnd, s.dated) : ""));
  Line(out, "requests",
       std::to_string(s.requests) + ", repeats " + std::to_string(s.repeats) + ", unanswered " +
           std::to_string(s.unansweredRequests));
  Line(out, "answer time",
       "median " + std::to_string(s.MedianAnswer()) + " s, max " + std::to_string(s.MaxAnswer()) +
           " s (" + std::to_string(s.answerSeconds.size()) + " answered)");
  Line(out, "not acknowledged", std::to_string(s.unacknowledged.size()) + " records");
  for (const Packet* p : s.unacknowledged) {
    out << "    " << p->time << ' ' << p->name << " (" << VerdictName(p->verdict) << ", answer "
        << (p->answer.empty() ? "trace ended" : p->answer) << ") " << Where(*p) << '\n';
  }
}

void WriteSummaryJson(std::ostream& out, std::span<const Summary> summaries) {
  auto counts = [](const std::map<std::string, uint64_t>& m) {
    JsonObject o;
    for (const auto& [name, n] : m)
      o.Number(name, static_cast<int64_t>(n));
    return o.Text();
  };
  out << "[\n";
  for (size_t i = 0; i < summaries.size(); ++i) {
    const Summary& s = summaries[i];
    JsonObject o;
    o.String("title", s.title);
    o.Number("lines", static_cast<int64_t>(s.lines));
    o.Number("unreadable_lines", static_cast<int64_t>(s.unreadableLines));
    o.Raw("received", counts(s.received));
    o.Raw("sent", counts(s.transmitted));
    o.Raw("records", counts(s.records));
    o.Number("duplicates", static_cast<int64_t>(s.duplicates));
    o.Number("nacks_received", static_cast<int64_t>(s.nacksReceived));
    o.Number("errs_received", static_cast<int64_t>(s.errsReceived));
    o.Number("nacks_sent", static_cast<int64_t>(s.nacksSent));
    o.Number("errs_sent", static_cast<int64_t>(s.errsSent));
    o.Raw("bad_frames", counts(s.badFrames));
    o.Number("stray_bytes", static_cast<int64_t>(s.strayBytes));
    o.Number("link_starts", static_cast<int64_t>(s.linkStarts));
    o.Number("logins", static_cast<int64_t>(s.logins));
    o.Number("clock_settings", static_cast<int64_t>(s.clockSettings));
    o.Number("longest_silence_s", s.longestSilence);
    o.Number("requests", static_cast<int64_t>(s.requests));
    o.Number("repeats", static_cast<int64_t>(s.repeats));
    o.Number("unanswered_requests", static_cast<int64_t>(s.unansweredRequests));
    o.Number("answer_median_s", s.MedianAnswer());
    o.Number("answer_max_s", s.MaxAnswer());
    o.Number("not_acknowledged", static_cast<int64_t>(s.unacknowledged.size()));
    out << "  " << o.Text() << (i + 1 < summaries.size() ? ",\n" : "\n");
  }
  out << "]\n";
}

}  // namespace pbxtrace
