// SPDX-License-Identifier: Apache-2.0
// pbxtrace on large traces: each subcommand over a generated trace of a given size, as a
// process of its own, with its wall time, CPU time and the most resident memory it held
// (the kernel's ru_maxrss of the child); and the line splitter on its worst input, an
// unreadable line followed by many CR LF pieces. Markdown rows on standard output.
//
//   pbx_bench_trace --pbxtrace PATH [--bytes N] [--all-bytes N] [--dir DIR] [--label TEXT]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_usage.h"
#include "synthetic_trace.h"
#include "trace/lib/trace_file.h"

namespace {

using pbx::test::RunCounted;

std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

struct Options {
  std::string pbxtrace;
  std::string dir = std::filesystem::temp_directory_path().string();
  uint64_t bytes = 2ULL << 30;       // the summary's trace
  uint64_t allBytes = 200ULL << 20;  // every subcommand's
  std::string label = "now";
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--pbxtrace") {
      o.pbxtrace = value;
    } else if (flag == "--dir") {
      o.dir = value;
    } else if (flag == "--bytes") {
      o.bytes = std::stoull(value);
    } else if (flag == "--all-bytes") {
      o.allBytes = std::stoull(value);
    } else if (flag == "--label") {
      o.label = value;
    } else {
      return false;
    }
  }
  return !o.pbxtrace.empty() && argc % 2 == 1;
}

std::string Generate(const Options& o, uint64_t bytes, const std::string& name, uint64_t& lines) {
  const std::string path = o.dir + "/" + name + "/20261222-COM1.trace";
  std::filesystem::create_directories(o.dir + "/" + name);
  std::ofstream out(path, std::ios::binary);
  lines = pbx::test::WriteSyntheticTrace(out, bytes, 7);
  return path;
}

void Row(const Options& o, const std::string& what, uint64_t bytes, uint64_t lines,
         const pbx::test::ChildUsage& r) {
  const double mb = static_cast<double>(bytes) / (1 << 20);
  const bool ok = r.Succeeded();
  std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", o.label.c_str(), what.c_str(),
              Fixed(mb, 0).c_str(), std::to_string(lines).c_str(), Fixed(r.wallSeconds, 1).c_str(),
              Fixed(r.cpuSeconds, 1).c_str(), Fixed(mb / r.wallSeconds, 0).c_str(),
              ok ? Fixed(static_cast<double>(r.peakKb) / 1024, 1).c_str() : "failed");
  std::fflush(stdout);
}

// An unreadable line, then `pieces` pieces of a raw column's bytes with CR LF: each could
// be the rest of the line, as far as a line of the driver reaches.
std::string Damaged(const Options& o, int pieces) {
  const std::string path = o.dir + "/damaged-" + std::to_string(pieces) + "/20261222-COM1.trace";
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << "12:00:00 RX: \x01 HEX: ED\r\n";
  for (int i = 0; i < pieces; ++i)
    out << "\x0A\x0D\x0D\r\n";
  const std::vector<uint8_t> stray = {0xED};
  out << pbxtrace::FormatTraceLine("12:00:01", pbxtrace::Direction::kReceived, stray);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s --pbxtrace PATH [--bytes N] [--all-bytes N] [--dir DIR] "
                 "[--label TEXT]\n",
                 argv[0]);
    return 64;
  }
  std::printf("| build | subcommand | trace MB | lines | wall s | CPU s | MB/s | peak RSS MB |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|---:|\n");
  uint64_t lines = 0;
  if (o.allBytes > 0) {
    const std::string trace = Generate(o, o.allBytes, "all", lines);
    const std::string out = std::filesystem::path(trace).parent_path() / "out";
    const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
        {"summary", {o.pbxtrace, "summary", trace}},
        {"decode --format json", {o.pbxtrace, "decode", trace, "--format", "json"}},
        {"anonymise", {o.pbxtrace, "anonymise", trace, out + ".trace"}},
        {"pcap", {o.pbxtrace, "pcap", trace, out + ".pcap"}},
    };
    for (const auto& [what, args] : commands)
      Row(o, what, o.allBytes, lines, RunCounted(args));
    std::filesystem::remove_all(std::filesystem::path(trace).parent_path());
  }
  if (o.bytes > 0) {
    const std::string trace = Generate(o, o.bytes, "large", lines);
    Row(o, "summary", o.bytes, lines, RunCounted({o.pbxtrace, "summary", trace}));
    std::filesystem::remove_all(std::filesystem::path(trace).parent_path());
  }
  std::printf("\n| build | CR LF pieces after an unreadable line | wall s | peak RSS MB |\n");
  std::printf("|---|---:|---:|---:|\n");
  for (int pieces : {10'000, 20'000, 40'000, 80'000}) {
    const std::string trace = Damaged(o, pieces);
    const pbx::test::ChildUsage r = RunCounted({o.pbxtrace, "summary", trace});
    std::printf("| %s | %d | %s | %s |\n", o.label.c_str(), pieces, Fixed(r.wallSeconds, 2).c_str(),
                Fixed(static_cast<double>(r.peakKb) / 1024, 1).c_str());
    std::fflush(stdout);
    std::filesystem::remove_all(std::filesystem::path(trace).parent_path());
  }
  return 0;
}
