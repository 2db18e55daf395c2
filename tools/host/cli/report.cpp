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

// A table with a header row and columns as wide as their widest cell.
void PrintTable(std::ostream& out, const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths(header.size());
  for (std::size_t c = 0; c < header.size(); ++c) {
    widths[c] = header[c].size();
    for (const auto& row : rows)
      widths[c] = std::max(widths[c], row[c].size());
  }
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t c = 0; c < cells.size(); ++c)
      text += c + 1 < cells.size() ? Pad(cells[c], widths[c] + 2) : cells[c];
    out << text << '\n';
  };
  line(header);
  for (const auto& row : rows)
    line(row);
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

void StreamCalls(std::ostream& out, CallCursor& cursor, CallFormat format) {
  StoredCall c;
  bool first = true;
  if (format == CallFormat::kCsv) out << kCsvHeader;
  if (format == CallFormat::kJson) out << "[";
  for (; cursor.Next(c); first = false) {
    if (format == CallFormat::kCsv) PrintCsvCall(out, c);
    if (format == CallFormat::kJson) PrintJsonCall(out, c, first);
  }
  if (format == CallFormat::kJson) out << (first ? "]\n" : "\n]\n");
}

void PrintCalls(std::ostream& out, const std::vector<StoredCall>& calls, CallFormat format) {
  switch (format) {
    case CallFormat::kCsv:
      out << kCsvHeader;
      for (const StoredCall& c : calls)
        PrintCsvCall(out, c);
      return;
    case CallFormat::kJson:
      out << "[";
      for (std::size_t i = 0; i < calls.size(); ++i)
        PrintJsonCall(out, calls[i], i == 0);
      out << (calls.empty() ? "]\n" : "\n]\n");
      return;
    case CallFormat::kTable:
      break;
  }
  std::vector<std::vector<std::string>> rows;
  std::int64_t sentAgain = 0;
  std::map<std::string, std::int64_t> totals;  // cents by currency
  std::size_t unrated = 0;
  for (const StoredCall& c : calls) {
    sentAgain += c.copies > 1 ? 1 : 0;
    rows.push_back({std::to_string(c.id), OrDash(c.call.start), c.call.extension,
                    c.call.calledNumber.empty() ? "-" : c.call.calledNumber,
                    DurationText(c.call.durationSeconds), std::to_string(c.call.meterPulses),
                    std::to_string(c.copies), ChargeText(c.charge)});
    if (c.charge && c.charge->cents) totals[c.charge->currency] += *c.charge->cents;
    if (c.charge && !c.charge->cents) ++unrated;
  }
  PrintTable(out, {"id", "start", "extension", "called", "duration", "pulses", "copies", "charge"},
             rows);
  out << calls.size() << (calls.size() == 1 ? " call" : " calls");
  if (sentAgain > 0) out << ", " << sentAgain << " of them sent more than once, billed once";
  out << '\n';
  for (const auto& [currency, cents] : totals)
    out << "total " << MoneyText(cents) << ' ' << currency << '\n';
  if (unrated > 0) out << unrated << (unrated == 1 ? " call" : " calls") << " not rated\n";
}

void PrintTimeline(std::ostream& out, const std::vector<TimelineEntry>& entries) {
  std::vector<std::vector<std::string>> rows;
  for (const TimelineEntry& e : entries)
    rows.push_back({e.receivedAt, e.table, e.extension.empty() ? "-" : e.extension, e.details});
  PrintTable(out, {"when", "what", "extension", "details"}, rows);
  out << entries.size() << (entries.size() == 1 ? " entry\n" : " entries\n");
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
