// SPDX-License-Identifier: Apache-2.0
// pbxtrace: the driver's trace and dump files for people and for other tools.
//
//   pbxtrace decode FILE...        every packet: time, direction, name, fields, verdict
//   pbxtrace summary FILE...       counts per file and in total; the first thing to run
//   pbxtrace dump PACKET.TRC...    the call records of the dump files
//   pbxtrace anonymise IN OUT      called numbers blanked, login masked, checksums redone
//   pbxtrace pcap IN OUT.pcap      for Wireshark, with tools/trace/pbx.lua
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <sstream>

#include "pbxdriver/pbxdriver_version.h"
#include "trace/lib/dump_file.h"
#include "trace/lib/output.h"
#include "trace/lib/packets.h"
#include "trace/lib/summary.h"
#include "trace/lib/trace_file.h"
#include "trace/lib/transform.h"

namespace {

using namespace pbxtrace;

bool ReadFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "pbxtrace: cannot read " << path << '\n';
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  content = text.str();
  return true;
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) {
    std::cerr << "pbxtrace: cannot write " << path << '\n';
    return false;
  }
  return true;
}

struct Loaded {
  std::string file;
  std::vector<Packet> packets;
  uint64_t lines = 0;
};

// Every file's packets, analysed as one stretch of traffic in the order given.
bool LoadTraces(const std::vector<std::string>& files, int64_t gapSeconds,
                std::vector<Loaded>& loaded, std::vector<Packet>& all) {
  for (const std::string& file : files) {
    std::string content;
    if (!ReadFile(file, content)) return false;
    const std::vector<TraceLine> lines = ParseTrace(content, file);
    Loaded l;
    l.file = file;
    l.lines = lines.size();
    l.packets = DecodeLines(lines);
    loaded.push_back(std::move(l));
  }
  for (Loaded& l : loaded)
    all.insert(all.end(), l.packets.begin(), l.packets.end());
  Analyse(all, gapSeconds);
  // Each file's share of the analysed packets, for the per-file summaries.
  size_t at = 0;
  for (Loaded& l : loaded) {
    const size_t n = l.packets.size();
    l.packets.assign(all.begin() + static_cast<std::ptrdiff_t>(at),
                     all.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return true;
}

struct Selection {
  std::vector<std::string> extensions;
  std::vector<std::string> kinds;
  std::string from;
  std::string to;
  bool errors = false;
  std::string format = "text";
  bool noColor = false;
  bool showFile = false;
  bool showDirection = true;
};

void AddSelection(CLI::App* cmd, Selection& s) {
  cmd->add_option("--extension", s.extensions, "only packets of these extensions")->delimiter(',');
  cmd->add_option("--type", s.kinds, "only these kinds of packet (comma-separated)")
      ->delimiter(',')
      ->check(CLI::IsMember(KnownKinds()));
  auto time = [](const std::string& text) {
    return ParseTimeOfDay(text) ? std::string() : "a time of day HH:MM or HH:MM:SS";
  };
  cmd->add_option("--from", s.from, "from this time of day (HH:MM[:SS])")->check(time);
  cmd->add_option("--to", s.to, "up to this time of day (HH:MM[:SS])")->check(time);
  cmd->add_flag("--errors", s.errors, "only what went wrong");
  cmd->add_option("--format", s.format, "text, json or csv")
      ->capture_default_str()
      ->check(CLI::IsMember({"text", "json", "csv"}));
  cmd->add_flag("--no-color", s.noColor, "no colours, even on a terminal");
  cmd->add_flag("--show-file", s.showFile, "put the file and line before each packet (text)");
}

int Write(const std::vector<Packet>& packets, const Selection& s) {
  Filter filter;
  filter.extensions = s.extensions;
  filter.kinds = s.kinds;
  if (!s.from.empty()) filter.from = ParseTimeOfDay(s.from);
  if (!s.to.empty()) filter.to = ParseTimeOfDay(s.to);
  filter.errorsOnly = s.errors;
  std::vector<const Packet*> chosen;
  for (const Packet& p : packets)
    if (filter.Matches(p)) chosen.push_back(&p);
  OutputOptions options;
  options.format = s.format == "json"  ? Format::kJson
                   : s.format == "csv" ? Format::kCsv
                                       : Format::kText;
  options.color = options.format == Format::kText && !s.noColor && isatty(STDOUT_FILENO) != 0 &&
                  std::getenv("NO_COLOR") == nullptr;
  options.showFile = s.showFile;
  options.showDirection = s.showDirection;
  WritePackets(std::cout, chosen, options);
  return 0;
}

int Run(int argc, char** argv) {
  CLI::App app{"Reads the pbxdriver trace (<YYYYMMDD>-COM<n>.trace) and dump files (PACKET.TRC).",
               "pbxtrace"};
  app.set_version_flag("--version", "pbxtrace " PBXDRIVER_VERSION_STRING);
  app.require_subcommand(1);
  int64_t gap = 10;
  std::vector<std::string> files;
  Selection selection;

  auto* decode = app.add_subcommand("decode", "every packet with its fields and verdict");
  decode->add_option("files", files, "trace files, in the order of their days")->required();
  decode->add_option("--gap", gap, "flag silences longer than this many seconds")
      ->capture_default_str();
  AddSelection(decode, selection);

  std::string summaryFormat = "text";
  auto* summary = app.add_subcommand("summary", "counts per file and in total");
  summary->add_option("files", files, "trace files, in the order of their days")->required();
  summary->add_option("--gap", gap, "silences longer than this many seconds count as gaps")
      ->capture_default_str();
  summary->add_option("--format", summaryFormat, "text or json")
      ->capture_default_str()
      ->check(CLI::IsMember({"text", "json"}));

  auto* dump =
      app.add_subcommand("dump", "the call records of PACKET.TRC, PACKET.LONG, PACKET.BAD");
  dump->add_option("files", files, "dump files")->required();
  AddSelection(dump, selection);

  std::string in, out;
  auto* anonymise = app.add_subcommand(
      "anonymise", "blank the called numbers and mask the login, for sending a trace away");
  anonymise->add_option("in", in, "trace file")->required();
  anonymise->add_option("out", out, "the anonymised copy")->required();

  auto* pcap = app.add_subcommand("pcap", "a pcap file (link type 147) for Wireshark");
  pcap->add_option("in", in, "trace file")->required();
  pcap->add_option("out", out, "pcap file to write")->required();

  CLI11_PARSE(app, argc, argv);

  if (decode->parsed() || summary->parsed()) {
    std::vector<Loaded> loaded;
    std::vector<Packet> all;
    if (!LoadTraces(files, gap, loaded, all)) return 1;
    if (decode->parsed()) {
      selection.showFile = selection.showFile || files.size() > 1;
      return Write(all, selection);
    }
    std::vector<Summary> summaries;
    uint64_t lines = 0;
    for (const Loaded& l : loaded) {
      summaries.push_back(Summarise(l.packets, l.file, l.lines));
      lines += l.lines;
    }
    if (loaded.size() > 1) summaries.push_back(Summarise(all, "total", lines));
    if (summaryFormat == "json") {
      WriteSummaryJson(std::cout, summaries);
    } else {
      for (size_t i = 0; i < summaries.size(); ++i) {
        if (i > 0) std::cout << '\n';
        WriteSummary(std::cout, summaries[i]);
      }
    }
    return 0;
  }
  if (dump->parsed()) {
    std::vector<Packet> all;
    for (const std::string& file : files) {
      std::string content;
      if (!ReadFile(file, content)) return 1;
      for (Packet& p : DumpPackets(ParseDump(content), file))
        all.push_back(std::move(p));
    }
    selection.showFile = selection.showFile || files.size() > 1;
    selection.showDirection = false;
    return Write(all, selection);
  }
  std::string content;
  if (!ReadFile(in, content)) return 1;
  if (anonymise->parsed()) return WriteFile(out, Anonymise(content)) ? 0 : 1;
  return WriteFile(out, ToPcap(ParseTrace(content, in))) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return Run(argc, argv);
}
