// SPDX-License-Identifier: Apache-2.0
// pbxtrace: the driver's trace and dump files for people and for other tools.
//
//   pbxtrace decode FILE...        every packet: time, direction, name, fields, verdict
//   pbxtrace summary FILE...       counts per file and in total; the first thing to run
//   pbxtrace dump PACKET.TRC...    the call records of the dump files
//   pbxtrace anonymise IN OUT      a trace or dump file with every number rewritten
//   pbxtrace pcap IN OUT.pcap      for Wireshark, with tools/trace/pbx.lua
//
// Every file is read one line or entry at a time, in constant memory.
#include <CLI/CLI.hpp>

#include <iostream>

#include "commands.h"
#include "common/cli_parse.h"
#include "exit_codes.h"
#include "pbxdriver/pbxdriver_version.h"
#include "trace/lib/trace_date.h"

namespace {

using namespace pbxtrace;

constexpr const char* kVersion = "pbxtrace " PBXDRIVER_VERSION_STRING;

constexpr const char* kAnonymiseHelp =
    "Kept: the time of every line, its direction, every frame's structure and verdict (the "
    "checksums are redone), the length of every field and number, the dates, times and "
    "durations of records and commands, meter pulses, class, alarm and wake-up status "
    "numbers, and each dump entry's time. Rewritten, every digit a 9 (the filler F stays), "
    "in the raw, hex and digits columns alike: extensions and rooms (kept with "
    "--keep-extensions), called numbers (their last N digits kept with --keep-last N), "
    "room-status codes (but 000000, an alarm's acknowledgement) and every field it does not "
    "know; the host login's password becomes '*'; in data it cannot read (a frame cut short, "
    "of an unknown type, shorter than its layout, the letters I and i) and in bytes outside "
    "frames every nibble but F (the bytes ED and EE stay: they are how frames are found); of a "
    "line that is no readable trace line only its time and label stay. Dump files: each "
    "entry's bytes as a call record's (a short entry's every nibble but F), its time kept. A "
    "file that is neither a trace nor a dump file is refused.";

std::function<std::string(const std::string&)> DateCheck() {
  return
      [](const std::string& text) { return ParseDate(text) ? std::string() : "a date YYYY-MM-DD"; };
}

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

int Run(int argc, char** argv) {
  CLI::App app{"Reads the pbxdriver trace (<YYYYMMDD>-COM<n>.trace) and dump files (PACKET.TRC).",
               "pbxtrace"};
  app.set_version_flag("--version", kVersion);
  app.require_subcommand(1);
  app.footer(exitcode::kHelpText);
  int64_t gap = 10;
  std::vector<std::string> files;
  Selection selection;
  std::string date;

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
  summary
      ->add_option("--date", date,
                   "the day of a file whose name does not give it (YYYY-MM-DD); without it, "
                   "the trace's clock settings and records tell it")
      ->check(DateCheck());

  auto* dump =
      app.add_subcommand("dump", "the call records of PACKET.TRC, PACKET.LONG, PACKET.BAD");
  dump->add_option("files", files, "dump files")->required();
  AddSelection(dump, selection);

  std::string in, out;
  AnonymiseOptions anonymise;
  auto* anonymiseCmd = app.add_subcommand(
      "anonymise", "a copy of a trace or dump file with every number rewritten, to send away");
  anonymiseCmd->add_option("in", in, "trace file or dump file")->required();
  anonymiseCmd->add_option("out", out, "the anonymised copy")->required();
  anonymiseCmd->add_flag("--keep-extensions", anonymise.keepExtensions,
                         "keep the extensions and rooms");
  anonymiseCmd
      ->add_option("--keep-last", anonymise.keepLast,
                   "keep the last N digits of each called number")
      ->check(CLI::Range(0, 26));
  anonymiseCmd->footer(kAnonymiseHelp);

  std::string zone;
  auto* pcap = app.add_subcommand("pcap", "a pcapng file (link type 147) for Wireshark");
  pcap->add_option("in", in, "trace file")->required();
  pcap->add_option("out", out, "pcapng file to write")->required();
  pcap->add_option("--tz", zone,
                   "the time zone the trace was written in, e.g. Europe/Zagreb (default: this "
                   "machine's); its times are written as UTC");
  pcap->add_option("--date", date, "the day of a file whose name does not give it (YYYY-MM-DD)")
      ->check(DateCheck());

  if (const std::optional<int> ended = pbx::common::ParseCommandLine(app, argc, argv))
    return *ended;

  if (dump->parsed()) return Dump(files, selection);
  if (anonymiseCmd->parsed()) return Anonymise(in, out, anonymise);
  std::vector<Input> inputs;
  if (pcap->parsed()) files = {in};
  const std::optional<int64_t> day = date.empty() ? std::nullopt : ParseDate(date);
  // decode shows no dates: only the summary and the capture look for them.
  if (auto refusal = OpenTraces(files, day, !decode->parsed(), inputs)) return Refuse(*refusal);
  if (decode->parsed()) return Decode(inputs, gap, selection);
  if (summary->parsed()) return Summarise(inputs, gap, summaryFormat);
  return Pcap(inputs.front(), out, zone, kVersion);
}

}  // namespace

int main(int argc, char** argv) {
  return Run(argc, argv);
}
