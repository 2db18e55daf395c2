// SPDX-License-Identifier: Apache-2.0
// decode, summary and pcap: a trace read line by line, its packets analysed as they
// stream past and written as soon as their story is told.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>

#include "commands.h"
#include "exit_codes.h"
#include "trace/lib/analysis.h"
#include "trace/lib/local_zone.h"
#include "trace/lib/pcap.h"
#include "trace/lib/summary.h"
#include "trace/lib/trace_reader.h"

namespace pbxtrace {

namespace {

// Every packet of the files, in order, as one stretch of traffic: the callback gets each
// analysed packet and the index of its file. The count of lines of each file in lines.
void ReadTraces(const std::vector<Input>& inputs, int64_t gapSeconds,
                const std::function<void(const Packet&, size_t)>& take,
                std::vector<uint64_t>& lines) {
  Analyser analyser(gapSeconds);
  std::vector<uint64_t> packets(inputs.size(), 0);
  size_t taking = 0;  // the file of the next packet out of the analyser
  uint64_t taken = 0;
  auto drain = [&] {
    while (std::optional<Packet> p = analyser.Pop()) {
      while (taken == packets[taking]) {  // a file with no packets left
        ++taking;
        taken = 0;
      }
      ++taken;
      take(*p, taking);
    }
  };
  lines.assign(inputs.size(), 0);
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::ifstream in(inputs[i].path, std::ios::binary);
    TraceReader reader(in, inputs[i].path, inputs[i].day);
    for (TraceLine line; reader.Next(line);) {
      ++lines[i];
      for (Packet& p : DecodeLine(line)) {
        ++packets[i];
        analyser.Push(std::move(p));
        drain();
      }
    }
  }
  analyser.Finish();
  drain();
}

}  // namespace

Filter Selection::MakeFilter() const {
  Filter filter;
  filter.extensions = extensions;
  filter.kinds = kinds;
  if (!from.empty()) filter.from = ParseTimeOfDay(from);
  if (!to.empty()) filter.to = ParseTimeOfDay(to);
  filter.errorsOnly = errors;
  return filter;
}

OutputOptions Selection::MakeOutputOptions() const {
  OutputOptions options;
  options.format = format == "json"  ? Format::kJson
                   : format == "csv" ? Format::kCsv
                                     : Format::kText;
  options.color = options.format == Format::kText && !noColor && isatty(STDOUT_FILENO) != 0 &&
                  std::getenv("NO_COLOR") == nullptr;
  options.showFile = showFile;
  options.showDirection = showDirection;
  return options;
}

int Decode(const std::vector<Input>& inputs, int64_t gapSeconds, const Selection& selection) {
  Selection s = selection;
  s.showFile = s.showFile || inputs.size() > 1;
  const Filter filter = s.MakeFilter();
  PacketWriter writer(std::cout, s.MakeOutputOptions());
  writer.Begin();
  std::vector<uint64_t> lines;
  ReadTraces(
      inputs, gapSeconds,
      [&](const Packet& p, size_t) {
        if (filter.Matches(p)) writer.Write(p);
      },
      lines);
  writer.End();
  return exitcode::kOk;
}

int Summarise(const std::vector<Input>& inputs, int64_t gapSeconds, const std::string& format) {
  std::vector<SummaryBuilder> files;
  for (const Input& input : inputs)
    files.emplace_back(input.path);
  SummaryBuilder total("total");
  std::vector<uint64_t> lines;
  ReadTraces(
      inputs, gapSeconds,
      [&](const Packet& p, size_t file) {
        files[file].Add(p);
        total.Add(p);
      },
      lines);
  std::vector<Summary> summaries;
  for (size_t i = 0; i < files.size(); ++i) {
    files[i].summary().lines = lines[i];
    files[i].summary().dateFrom = inputs[i].dateFrom;
    total.summary().lines += lines[i];
    summaries.push_back(files[i].summary());
  }
  if (files.size() > 1) summaries.push_back(total.summary());
  if (format == "json") {
    WriteSummaryJson(std::cout, summaries);
    return exitcode::kOk;
  }
  for (size_t i = 0; i < summaries.size(); ++i) {
    if (i > 0) std::cout << '\n';
    WriteSummary(std::cout, summaries[i]);
  }
  return exitcode::kOk;
}

int Pcap(const Input& input, const std::string& out, const std::string& zoneName,
         const std::string& program) {
  if (!input.day) {
    return Refuse({exitcode::kDataError,
                   input.path + " has no date: its name is not YYYYMMDD-COMn.trace and it holds "
                                "no clock setting or record; give --date YYYY-MM-DD"});
  }
  std::string error;
  std::optional<LocalZone> zone = LocalZone::Open(zoneName, error);
  if (!zone) return Refuse({exitcode::kUsage, "--tz: " + error});
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  if (!file) return Refuse({exitcode::kCannotWrite, "cannot write " + out});
  std::ifstream in(input.path, std::ios::binary);
  TraceReader reader(in, input.path, input.day);
  PcapWriter pcap(file);
  bool begun = false;
  for (TraceLine line; reader.Next(line);) {
    if (!line.problem.empty()) continue;
    const int64_t utc = zone->ToUtc(line.when);
    if (!begun) {
      begun = true;
      pcap.Begin("The driver's trace " + input.path + ", its local times converted to UTC " +
                     "through the time zone " + zone->Describe(utc) +
                     (input.dateFrom.empty() ? "" : "; the date from " + input.dateFrom) + ".",
                 program);
    }
    pcap.Write(line, utc * 1'000'000);
  }
  if (!begun) pcap.Begin("The driver's trace " + input.path + ": no readable line.", program);
  file.close();
  if (!file) return Refuse({exitcode::kCannotWrite, "cannot write " + out});
  return exitcode::kOk;
}

}  // namespace pbxtrace
