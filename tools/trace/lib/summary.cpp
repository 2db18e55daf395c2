// SPDX-License-Identifier: Apache-2.0
#include "summary.h"

#include <algorithm>
#include <iomanip>

#include "frame/frame.h"
#include "json.h"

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
  // The upper median, as the element in the middle of the sorted list.
  uint64_t seen = 0;
  for (const auto& [seconds, n] : answerSeconds) {
    seen += n;
    if (seen > answered / 2) return seconds;
  }
  return 0;
}

int64_t Summary::MaxAnswer() const {
  return maxAnswer;
}

SummaryBuilder::SummaryBuilder(std::string title) {
  s_.title = std::move(title);
}

void SummaryBuilder::Unacknowledge(const Packet& p) {
  ++s_.unacknowledgedCount;
  if (s_.unacknowledged.size() < Summary::kListed) {
    s_.unacknowledged.push_back({p.time, p.name, p.verdict, p.answer, p.file, p.line});
  }
}

void SummaryBuilder::Add(const Packet& p) {
  if (!any_) {
    any_ = true;
    s_.dated = p.dated;
    s_.first = p.when;
  } else if (p.when - s_.last > s_.longestSilence) {
    s_.longestSilence = p.when - s_.last;
    s_.longestSilenceEnd = p.when;
  }
  s_.last = p.when;
  if (p.verdict == Verdict::kUnreadable) {
    ++s_.unreadableLines;
    return;
  }
  const bool rx = p.direction == Direction::kReceived;
  if (rx) s_.receivedBytes += p.leading + p.bytes.size();
  s_.strayBytes += p.leading;
  if (IsBad(p.verdict)) {
    if (rx && p.verdict != Verdict::kNoise) ++s_.badFrames[VerdictName(p.verdict)];
    // A broken record, as far as its type byte came.
    if (rx && p.type && IsRecordType(*p.type) && p.answer != "ACK") Unacknowledge(p);
    return;
  }
  (rx ? s_.received : s_.transmitted)[p.name] += 1;
  if (p.duplicate) ++s_.duplicates;
  if (p.record) {
    ++s_.records[p.kind];
    if (p.answer != "ACK") Unacknowledge(p);
  }
  if (p.request) {
    ++s_.requests;
    if (p.repeat > 0) ++s_.repeats;
    if (p.answerSeconds) {
      // Bounded: a day and more are one bucket; the longest is kept on its own.
      ++s_.answerSeconds[std::min<int64_t>(*p.answerSeconds, 86400)];
      s_.maxAnswer = s_.answered == 0 ? *p.answerSeconds : std::max(s_.maxAnswer, *p.answerSeconds);
      ++s_.answered;
    } else if (!p.answer.empty()) {
      ++s_.unansweredRequests;
    }
  }
  if (!p.type) return;
  const uint8_t t = *p.type;
  if (t == type::kNack) ++(rx ? s_.nacksReceived : s_.nacksSent);
  if (t == type::kErr) ++(rx ? s_.errsReceived : s_.errsSent);
  if (!rx && t == type::kLinkStart) ++s_.linkStarts;
  if (!rx && t == type::kLogin) ++s_.logins;
  if (!rx && t == type::kSetClock) ++s_.clockSettings;
}

Summary Summarise(std::span<const Packet> packets, std::string title, uint64_t lines) {
  SummaryBuilder builder(std::move(title));
  for (const Packet& p : packets)
    builder.Add(p);
  builder.summary().lines = lines;
  return builder.summary();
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

std::string Where(const Unacknowledged& u) {
  return u.file + ":" + std::to_string(u.line);
}

}  // namespace

void WriteSummary(std::ostream& out, const Summary& s) {
  out << s.title << '\n';
  Line(out, "lines",
       std::to_string(s.lines) +
           (s.unreadableLines ? " (" + std::to_string(s.unreadableLines) + " unreadable)" : ""));
  if (s.lines > 0) {
    Line(out, "from",
         FormatWhen(s.first, s.dated) + " to " + FormatWhen(s.last, s.dated) +
             (s.dateFrom.empty() ? "" : "  (the date from " + s.dateFrom + ")"));
  }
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
           " s (" + std::to_string(s.answered) + " answered)");
  Line(out, "not acknowledged", std::to_string(s.unacknowledgedCount) + " records");
  for (const Unacknowledged& u : s.unacknowledged) {
    out << "    " << u.time << ' ' << u.name << " (" << VerdictName(u.verdict) << ", answer "
        << (u.answer.empty() ? "trace ended" : u.answer) << ") " << Where(u) << '\n';
  }
  if (s.unacknowledgedCount > s.unacknowledged.size()) {
    out << "    and " << s.unacknowledgedCount - s.unacknowledged.size()
        << " more (pbxtrace decode --errors lists them all)\n";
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
    o.Number("not_acknowledged", static_cast<int64_t>(s.unacknowledgedCount));
    out << "  " << o.Text() << (i + 1 < summaries.size() ? ",\n" : "\n");
  }
  out << "]\n";
}

}  // namespace pbxtrace
