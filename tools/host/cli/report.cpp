// SPDX-License-Identifier: Apache-2.0
#include "host/cli/report.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

namespace pbx::host {

namespace {

std::string OrDash(const std::optional<std::string>& text) {
  return text ? *text : "-";
}

std::string Pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string JsonOptional(const std::optional<std::string>& text) {
  return text ? JsonString(*text) : "null";
}

std::string JsonOptional(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : "null";
}

// A table printed as its rows come, in constant memory: its columns are as wide as their
// widest cell among the header and the first kWidthRows rows; a longer cell further down
// takes the room it needs on its own line.
class TableStream {
 public:
  static constexpr std::size_t kWidthRows = 1000;

  TableStream(std::ostream& out, std::vector<std::string> header)
      : out_(out), widths_(header.size()) {
    held_.push_back(std::move(header));
  }
  TableStream(const TableStream&) = delete;
  TableStream& operator=(const TableStream&) = delete;

  void Add(std::vector<std::string> row) {
    if (streaming_) return Line(row);
    held_.push_back(std::move(row));
    if (held_.size() > kWidthRows) Flush();
  }
  void End() {
    if (!streaming_) Flush();
  }

 private:
  void Flush() {
    for (const auto& row : held_)
      for (std::size_t c = 0; c < widths_.size(); ++c)
        widths_[c] = std::max(widths_[c], row[c].size());
    for (const auto& row : held_)
      Line(row);
    held_.clear();
    held_.shrink_to_fit();
    streaming_ = true;
  }
  void Line(const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t c = 0; c < cells.size(); ++c)
      text += c + 1 < cells.size() ? Pad(cells[c], std::max(widths_[c], cells[c].size()) + 2)
                                   : cells[c];
    out_ << text << '\n';
  }

  std::ostream& out_;
  std::vector<std::size_t> widths_;
  std::vector<std::vector<std::string>> held_;
  bool streaming_ = false;
};

void PrintTable(std::ostream& out, const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows) {
  TableStream table(out, header);
  for (const auto& row : rows)
    table.Add(row);
  table.End();
}

std::string JsonCharge(const std::optional<Charge>& charge) {
  if (!charge) return "null";
  return "{\"cents\": " + JsonOptional(charge->cents) +
         ", \"currency\": " + JsonString(charge->currency) +
         ", \"tariff_version\": " + JsonString(charge->tariffVersion) +
         ", \"rule\": " + JsonString(charge->rule) + "}";
}

// "3.19 EUR"; "not rated (no rule)"; "-" without a tariff.
std::string ChargeText(const std::optional<Charge>& charge) {
  if (!charge) return "-";
  if (!charge->cents) return "not rated (" + charge->rule + ")";
  return MoneyText(*charge->cents) + " " + charge->currency;
}

}  // namespace

std::string DurationText(const std::optional<std::int64_t>& seconds) {
  if (!seconds) return "-";
  const std::int64_t s = *seconds;
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return text;
}

constexpr const char* kCsvHeader =
    "id,received_at,call_date,start,duration_s,extension,meter_pulses,called_number,copies,"
    "charge,currency,tariff_version,charge_rule\n";

void PrintCsvCall(std::ostream& out, const StoredCall& c) {
  const std::optional<Charge>& charge = c.charge;
  out << c.id << ',' << CsvField(c.receivedAt) << ',' << CsvField(c.call.callDate.value_or(""))
      << ',' << CsvField(c.call.start.value_or("")) << ','
      << (c.call.durationSeconds ? std::to_string(*c.call.durationSeconds) : "") << ','
      << CsvField(c.call.extension) << ',' << c.call.meterPulses << ','
      << CsvField(c.call.calledNumber) << ',' << c.copies << ','
      << (charge && charge->cents ? MoneyText(*charge->cents) : "") << ','
      << CsvField(charge ? charge->currency : "") << ','
      << CsvField(charge ? charge->tariffVersion : "") << ','
      << CsvField(charge ? charge->rule : "") << '\n';
}

void PrintJsonCall(std::ostream& out, const StoredCall& c, bool first) {
  out << (first ? "\n" : ",\n") << "  {\"id\": " << c.id
      << ", \"received_at\": " << JsonString(c.receivedAt)
      << ", \"call_date\": " << JsonOptional(c.call.callDate)
      << ", \"start\": " << JsonOptional(c.call.start)
      << ", \"duration_s\": " << JsonOptional(c.call.durationSeconds)
      << ", \"extension\": " << JsonString(c.call.extension)
      << ", \"meter_pulses\": " << c.call.meterPulses
      << ", \"called_number\": " << JsonString(c.call.calledNumber) << ", \"copies\": " << c.copies
      << ", \"charge\": " << JsonCharge(c.charge) << "}";
}

std::string CsvHeader() {
  return kCsvHeader;
}

std::string CsvCall(const StoredCall& call) {
  std::ostringstream out;
  PrintCsvCall(out, call);
  return out.str();
}

namespace {

// The calls as a table with what they add up to, a call at a time.
class CallTable {
 public:
  explicit CallTable(std::ostream& out)
      : out_(out),
        table_(out,
               {"id", "start", "extension", "called", "duration", "pulses", "copies", "charge"}) {}

  void Add(const StoredCall& c) {
    ++count_;
    sentAgain_ += c.copies > 1 ? 1 : 0;
    table_.Add({std::to_string(c.id), OrDash(c.call.start), c.call.extension,
                c.call.calledNumber.empty() ? "-" : c.call.calledNumber,
                DurationText(c.call.durationSeconds), std::to_string(c.call.meterPulses),
                std::to_string(c.copies), ChargeText(c.charge)});
    if (c.charge && c.charge->cents) totals_[c.charge->currency] += *c.charge->cents;
    if (c.charge && !c.charge->cents) ++unrated_;
  }

  void End() {
    table_.End();
    out_ << count_ << (count_ == 1 ? " call" : " calls");
    if (sentAgain_ > 0) out_ << ", " << sentAgain_ << " of them sent more than once, billed once";
    out_ << '\n';
    for (const auto& [currency, cents] : totals_)
      out_ << "total " << MoneyText(cents) << ' ' << currency << '\n';
    if (unrated_ > 0) out_ << unrated_ << (unrated_ == 1 ? " call" : " calls") << " not rated\n";
  }

 private:
  std::ostream& out_;
  TableStream table_;
  std::size_t count_ = 0;
  std::int64_t sentAgain_ = 0;
  std::map<std::string, std::int64_t> totals_;  // cents by currency
  std::size_t unrated_ = 0;
};

}  // namespace

namespace {

// The calls in a format; each(write) hands write every call in order.
template <typename Each>
void WriteCalls(std::ostream& out, CallFormat format, Each&& each) {
  switch (format) {
    case CallFormat::kCsv:
      out << kCsvHeader;
      each([&](const StoredCall& c) { PrintCsvCall(out, c); });
      return;
    case CallFormat::kJson: {
      bool first = true;
      out << "[";
      each([&](const StoredCall& c) {
        PrintJsonCall(out, c, first);
        first = false;
      });
      out << (first ? "]\n" : "\n]\n");
      return;
    }
    case CallFormat::kTable: {
      CallTable table(out);
      each([&](const StoredCall& c) { table.Add(c); });
      table.End();
      return;
    }
  }
}

}  // namespace

void StreamCalls(std::ostream& out, CallCursor& cursor, CallFormat format) {
  WriteCalls(out, format, [&](auto&& write) {
    for (StoredCall c; cursor.Next(c);)
      write(c);
  });
}

void PrintCalls(std::ostream& out, const std::vector<StoredCall>& calls, CallFormat format) {
  WriteCalls(out, format, [&](auto&& write) {
    for (const StoredCall& c : calls)
      write(c);
  });
}

namespace {

std::vector<std::string> TimelineRow(const TimelineEntry& e) {
  return {e.receivedAt, e.table, e.extension.empty() ? "-" : e.extension, e.details};
}

const std::vector<std::string> kTimelineHeader = {"when", "what", "extension", "details"};

void PrintEntryCount(std::ostream& out, std::size_t count) {
  out << count << (count == 1 ? " entry\n" : " entries\n");
}

}  // namespace

void PrintTimeline(std::ostream& out, const std::vector<TimelineEntry>& entries) {
  TableStream table(out, kTimelineHeader);
  for (const TimelineEntry& e : entries)
    table.Add(TimelineRow(e));
  table.End();
  PrintEntryCount(out, entries.size());
}

void StreamTimeline(std::ostream& out, Store& store) {
  TableStream table(out, kTimelineHeader);
  std::size_t count = 0;
  store.ForEachTimelineEntry([&](const TimelineEntry& e) {
    ++count;
    table.Add(TimelineRow(e));
  });
  table.End();
  PrintEntryCount(out, count);
}

void PrintRequests(std::ostream& out, const std::vector<RequestRow>& requests) {
  std::vector<std::vector<std::string>> rows;
  for (const RequestRow& r : requests) {
    std::string what = r.request.code;
    if (r.request.classValue) what += " class " + *r.request.classValue;
    if (r.request.wakeupTime) what += " at " + *r.request.wakeupTime;
    if (r.request.wakeupDate) what += " on " + *r.request.wakeupDate;
    rows.push_back({std::to_string(r.id), r.queuedAt, r.request.extension, what, r.state,
                    OrDash(r.resultCode), std::to_string(r.retries)});
  }
  PrintTable(out, {"id", "queued", "extension", "command", "state", "result", "repeats"}, rows);
  const bool unconfirmed = std::any_of(requests.begin(), requests.end(), [](const RequestRow& r) {
    return r.state == kStateUnconfirmed;
  });
  if (unconfirmed) out << "unconfirmed: " << kUnconfirmedAdvice << '\n';
}

}  // namespace pbx::host
