// SPDX-License-Identifier: Apache-2.0
#include "output.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <sstream>

#include "json.h"

namespace pbxtrace {

namespace {

constexpr const char* kRed = "\033[31m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kYellow = "\033[33m";
constexpr const char* kCyan = "\033[36m";
constexpr const char* kReset = "\033[0m";

std::string TypeText(const Packet& p) {
  if (!p.type) return "";
  char text[8];
  std::snprintf(text, sizeof text, "%02X", *p.type);
  return text;
}

std::string Dir(const Packet& p) {
  return p.direction == Direction::kReceived ? "RX" : "TX";
}

std::string Fields(const Packet& p, const char* separator) {
  std::string text;
  for (const Field& f : p.fields) {
    if (!text.empty()) text += separator;
    text += f.name + "=" + f.value;
  }
  return text;
}

// The remarks after a packet: its answer, repeat, duplicate, silence, detail, note.
std::vector<std::string> Remarks(const Packet& p) {
  std::vector<std::string> r;
  if (p.gapBefore > 0) r.push_back("after " + std::to_string(p.gapBefore) + " s of silence");
  if (p.leading > 0 && p.verdict != Verdict::kNoise) {
    r.push_back(std::to_string(p.leading) + " bytes before the preamble");
  }
  if (!p.detail.empty()) r.push_back(p.detail);
  if (p.request || p.record || !p.answer.empty()) {
    if (p.answer.empty()) {
      r.push_back("no answer before the trace ends");
    } else if (p.answerSeconds) {
      r.push_back("answer " + p.answer + " in " + std::to_string(*p.answerSeconds) + " s");
    } else {
      r.push_back("answer " + p.answer);
    }
  }
  if (p.repeat > 0) r.push_back("repeat " + std::to_string(p.repeat));
  if (p.duplicate) r.push_back("duplicate of the message before");
  if (!p.note.empty()) r.push_back(p.note);
  return r;
}

void WriteText(std::ostream& out, const Packet* p, const OutputOptions& o) {
  auto paint = [&](const char* color, const std::string& text) {
    return o.color ? color + text + kReset : text;
  };
  {
    std::ostringstream line;
    if (o.showFile) line << p->file << ':' << p->line << ' ';
    line << p->time << ' ';
    if (o.showDirection) {
      line << paint(p->direction == Direction::kReceived ? kGreen : kCyan, Dir(*p)) << ' ';
    }
    std::string name = p->name;
    name.resize(std::max<size_t>(name.size(), 24), ' ');
    std::string verdict = VerdictName(p->verdict);
    verdict.resize(std::max<size_t>(verdict.size(), 11), ' ');
    line << name << ' ' << paint(IsBad(p->verdict) ? kRed : "", verdict);
    const std::string fields = Fields(*p, " ");
    if (!fields.empty()) line << ' ' << fields;
    const std::vector<std::string> remarks = Remarks(*p);
    if (!remarks.empty()) {
      std::string joined;
      for (const std::string& r : remarks)
        joined += (joined.empty() ? "" : "; ") + r;
      line << "  " << paint(WentWrong(*p) ? kYellow : "", "[" + joined + "]");
    }
    out << line.str() << '\n';
  }
}

JsonObject PacketJson(const Packet& p) {
  JsonObject o;
  o.String("file", p.file);
  o.Number("line", static_cast<int64_t>(p.line));
  o.String("time", p.time);
  o.String("direction", Dir(p));
  o.String("type", TypeText(p));
  o.String("kind", p.kind);
  o.String("name", p.name);
  o.String("verdict", VerdictName(p.verdict));
  o.String("detail", p.detail);
  o.Number("leading_bytes", static_cast<int64_t>(p.leading));
  JsonObject fields;
  for (const Field& f : p.fields)
    fields.String(f.name, f.value);
  o.Raw("fields", fields.Text());
  o.String("extension", p.extension);
  o.String("answer", p.answer);
  if (p.answerSeconds) o.Number("answer_s", *p.answerSeconds);
  o.Number("repeat", p.repeat);
  o.Bool("duplicate", p.duplicate);
  o.Number("gap_s", p.gapBefore);
  o.String("note", p.note);
  o.String("hex", HexText(p.bytes));
  return o;
}

std::string Csv(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text)
    quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

constexpr const char* kCsvHeader =
    "file,line,time,direction,type,kind,name,verdict,detail,extension,fields,answer,answer_s,"
    "repeat,duplicate,gap_s,note\n";

void WriteCsv(std::ostream& out, const Packet* p) {
  {
    const std::string cells[] = {p->file,
                                 std::to_string(p->line),
                                 p->time,
                                 Dir(*p),
                                 TypeText(*p),
                                 p->kind,
                                 p->name,
                                 VerdictName(p->verdict),
                                 p->detail,
                                 p->extension,
                                 Fields(*p, "; "),
                                 p->answer,
                                 p->answerSeconds ? std::to_string(*p->answerSeconds) : "",
                                 std::to_string(p->repeat),
                                 p->duplicate ? "1" : "0",
                                 std::to_string(p->gapBefore),
                                 p->note};
    const char* sep = "";
    for (const std::string& c : cells) {
      out << sep << Csv(c);
      sep = ",";
    }
    out << '\n';
  }
}

}  // namespace

const std::vector<std::string>& KnownKinds() {
  static const std::vector<std::string> kinds = {"ack",
                                                 "nack",
                                                 "err",
                                                 "collect",
                                                 "class-follow-up",
                                                 "clear-meter",
                                                 "class-set",
                                                 "close",
                                                 "wakeup-set",
                                                 "wakeup-cancel",
                                                 "clock",
                                                 "login",
                                                 "link-start",
                                                 "link-end",
                                                 "no-records",
                                                 "call-record",
                                                 "class-report",
                                                 "alarm",
                                                 "alarm-ack",
                                                 "room-status",
                                                 "wakeup-status",
                                                 "records-waiting",
                                                 "letter",
                                                 "unknown",
                                                 "link-start-bytes",
                                                 "bad-frame",
                                                 "noise",
                                                 "unreadable",
                                                 "short-record"};
  return kinds;
}

std::optional<int> ParseTimeOfDay(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789:") != std::string::npos) {
    return std::nullopt;
  }
  int h = 0, m = 0, s = 0;
  char extra = 0;
  const int n = std::sscanf(text.c_str(), "%d:%d:%d%c", &h, &m, &s, &extra);
  if ((n != 2 && n != 3) || h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) {
    return std::nullopt;
  }
  if (n == 2 && text.find(':') != text.rfind(':')) return std::nullopt;
  return h * 3600 + m * 60 + s;
}

bool WentWrong(const Packet& p) {
  return IsBad(p.verdict) || p.leading > 0 || p.kind == "nack" || p.kind == "err" ||
         p.answer == "NACK" || p.answer == "ERR" || p.answer == "none" || p.repeat > 0 ||
         p.duplicate || p.gapBefore > 0 || !p.note.empty();
}

bool Filter::Matches(const Packet& p) const {
  if (!extensions.empty() &&
      std::find(extensions.begin(), extensions.end(), p.extension) == extensions.end()) {
    return false;
  }
  if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), p.kind) == kinds.end()) return false;
  const int second = SecondOfDay(p.when);
  if (from && second < *from) return false;
  if (to && second > *to) return false;
  return !errorsOnly || WentWrong(p);
}

void PacketWriter::Begin() {
  if (options_.format == Format::kJson) out_ << "[\n";
  if (options_.format == Format::kCsv) out_ << kCsvHeader;
}

void PacketWriter::Write(const Packet& p) {
  switch (options_.format) {
    case Format::kText:
      WriteText(out_, &p, options_);
      return;
    case Format::kJson:
      out_ << (first_ ? "  " : ",\n  ") << PacketJson(p).Text();
      first_ = false;
      return;
    case Format::kCsv:
      WriteCsv(out_, &p);
      return;
  }
}

void PacketWriter::End() {
  if (options_.format == Format::kJson) out_ << (first_ ? "]\n" : "\n]\n");
}

void WritePackets(std::ostream& out, std::span<const Packet* const> packets,
                  const OutputOptions& options) {
  PacketWriter writer(out, options);
  writer.Begin();
  for (const Packet* p : packets)
    writer.Write(*p);
  writer.End();
}

}  // namespace pbxtrace
