// SPDX-License-Identifier: Apache-2.0
// Faults by countdown: for N = 1, 2, 3 ... the Nth allocation, file open, seek or
// write, the Nth WriteBytes or the Nth ReadByte of a fixed run fails, once or from
// then on, until a run no longer meets the fault. After every run the invariants
// hold: nothing leaks, Run ends through the link end with its result, the failure
// gets exactly its log lines, the files hold whole or cleanly cut lines, and no
// record is posted twice or acknowledged without being posted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fault_scenario.h"
#include "link/message.h"
#include "support/file_checks.h"

namespace pbx::test {
namespace {

using ::testing::ElementsAre;

enum class Target {
  kAllocation,
  kFileOpen,
  kFileSeek,
  kFileWrite,
  kWriteError,
  kWriteAbort,
  kReadTimeout,
  kReadAbort,
};

struct Sweep {
  const char* name;
  Target target;
  bool persistent;
};

void PrintTo(const Sweep& sweep, std::ostream* out) {
  *out << sweep.name;
}

constexpr Sweep kSweeps[] = {
    {"AllocationOnce", Target::kAllocation, false},
    {"AllocationFromThenOn", Target::kAllocation, true},
    {"FileOpenOnce", Target::kFileOpen, false},
    {"FileOpenFromThenOn", Target::kFileOpen, true},
    {"FileSeekOnce", Target::kFileSeek, false},
    {"FileSeekFromThenOn", Target::kFileSeek, true},
    {"FileWriteOnce", Target::kFileWrite, false},
    {"FileWriteFromThenOn", Target::kFileWrite, true},
    {"WriteBytesErrorOnce", Target::kWriteError, false},
    {"WriteBytesErrorFromThenOn", Target::kWriteError, true},
    {"WriteBytesAbortOnce", Target::kWriteAbort, false},
    {"WriteBytesAbortFromThenOn", Target::kWriteAbort, true},
    {"ReadByteTimeoutOnce", Target::kReadTimeout, false},
    {"ReadByteTimeoutFromThenOn", Target::kReadTimeout, true},
    {"ReadByteAbortOnce", Target::kReadAbort, false},
    {"ReadByteAbortFromThenOn", Target::kReadAbort, true},
};

constexpr std::int32_t kWriteErrorCode = 5;
constexpr std::int32_t kReadTimeout = 1;
constexpr int kMaxCountdown = 20000;  // far beyond the calls of one scenario

constexpr const char* kLinkEndFrame = "ED ED ED ED ED ED ED 12 04 00 FB FF 01 01 D7 D7";
constexpr const char* kTraceFailed = "Nije uspjelo zapisivanje u TRACE datoteku";
constexpr const char* kNoMemoryForBody = "Nema dovoljno memorije z spremanje primljenih podataka";
constexpr const char* kNoMemoryForMessage =
    "Nema dovoljno memorije za spremanje primljenih podataka";
constexpr const char* kIncomplete = "Nije primljen cijeli paket";

Fault& FaultOf(FaultScenario& s, Target t) {
  switch (t) {
    case Target::kAllocation:
      return s.run.platform.allocFault;
    case Target::kFileOpen:
      return s.run.platform.openFault;
    case Target::kFileSeek:
      return s.run.platform.seekFault;
    case Target::kFileWrite:
      return s.run.platform.writeFault;
    case Target::kWriteError:
    case Target::kWriteAbort:
      return s.run.host.writeFault;
    case Target::kReadTimeout:
    case Target::kReadAbort:
      return s.run.host.readFault;
  }
  return s.run.platform.allocFault;
}

void Arm(FaultScenario& s, const Sweep& sweep, int n) {
  FaultOf(s, sweep.target).FailNth(n, sweep.persistent);
  s.run.platform.tornWrites = sweep.target == Target::kFileWrite;
  s.run.host.writeFaultResult =
      sweep.target == Target::kWriteAbort ? PBX_IO_ABORT : kWriteErrorCode;
  s.run.host.readFaultResult = sweep.target == Target::kReadAbort ? PBX_IO_ABORT : kReadTimeout;
}

int CountLines(const FakeHost& host, const std::string& part) {
  return static_cast<int>(std::count_if(host.logLines.begin(), host.logLines.end(), [&](auto& l) {
    return l.find(part) != std::string::npos;
  }));
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Indices into host.written of the writes that the fault failed.
std::vector<std::size_t> FailedWrites(const FakeHost& host) {
  std::vector<std::size_t> out;
  std::size_t writes = 0;
  for (const auto& c : host.journal) {
    if (c.name == "WriteBytes") ++writes;
    if (c.name == "Fault" && c.args.starts_with("WriteBytes") && writes > 0) {
      out.push_back(writes - 1);
    }
  }
  return out;
}

// The journal's names after the first fault, with the polls and faults left out.
std::vector<std::string> NamesAfterFault(const FakeHost& host) {
  std::vector<std::string> out;
  bool after = false;
  for (const auto& c : host.journal) {
    if (c.name == "Fault") {
      after = true;
      continue;
    }
    if (after && c.name != "StopRequested") out.push_back(c.name);
  }
  return out;
}

// The line SendPacket or StartLink logs for a write that failed with `code`.
std::string FailureLine(const std::vector<std::uint8_t>& write, std::int32_t code) {
  char line[96];
  if (write.size() == 1) {
    std::snprintf(line, sizeof line, "Neuspjelo slanje INICOLL(%d) paketa: %d",
                  write[0] == 0xEE ? 1 : 2, code);
  } else {
    std::snprintf(line, sizeof line, "Neuspjelo slanje paketa (cmd=%02x): %d", write.at(14), code);
  }
  return line;
}

std::uint8_t FrameType(const std::vector<std::uint8_t>& write) {
  return write.size() > 14 ? write[14] : 0;
}

// A fault-free run of the scenario, for what faults must leave unchanged.
struct Baseline {
  std::vector<std::vector<std::uint8_t>> written;
};

const Baseline& BaselineRun() {
  static const Baseline baseline = [] {
    FaultScenario s;
    s.Run();
    return Baseline{s.run.host.written};
  }();
  return baseline;
}

// Log lines and paths that the faults of a sweep have reached over all its runs.
struct Reached {
  std::set<std::string> lines;
  int dumpFaults = 0;
  int endedEarly = 0;
  std::size_t duplicates = 0;  // records posted again after their ACK failed
};

void CheckFiles(const FaultScenario& s) {
  std::vector<std::vector<std::uint8_t>> calls;
  for (const auto& r : s.records) {
    if (r.type == 0x01) calls.push_back(r.data);
  }
  for (const auto& [path, content] : s.run.platform.files) {
    SCOPED_TRACE(path);
    if (EndsWith(path, ".trace")) {
      const FileShape shape = CheckTraceFile(content);
      EXPECT_TRUE(shape.ok()) << shape.error;
      int tornHere = 0;
      for (const auto& f : s.run.platform.fileFaults)
        tornHere += f.operation == "write" && f.path == path ? 1 : 0;
      EXPECT_LE(shape.cut, tornHere);
    } else {
      const FileShape shape = CheckDumpFile(content);
      EXPECT_TRUE(shape.ok()) << shape.error;
      for (const auto& entry : shape.entries)
        EXPECT_NE(std::find(calls.begin(), calls.end(), entry), calls.end())
            << "a dump entry of no record";
    }
  }
}

// What every run keeps, whatever failed.
void CheckCommon(const FaultScenario& s, std::int32_t result) {
  const FakeHost& host = s.run.host;
  EXPECT_EQ(result, PBX_RUN_ENDED);
  EXPECT_EQ(s.run.platform.liveBlocks, 0);
  EXPECT_EQ(s.run.platform.liveBytes, 0);

  // The run ended through the link end: its frame, then the line control at 1.
  std::vector<const FakeHost::Call*> calls;
  for (const auto& c : host.journal) {
    if (c.name != "StopRequested" && c.name != "Log" && c.name != "Fault") calls.push_back(&c);
  }
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2]->name, "WriteBytes");
  EXPECT_EQ(calls[calls.size() - 2]->args, kLinkEndFrame);
  EXPECT_EQ(calls.back()->name, "SetLineControl");
  EXPECT_EQ(calls.back()->args, "1");

  // RequestFailed never comes without RequestDone right after it.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i]->name == "RequestFailed") {
      ASSERT_LT(i + 1, calls.size());
      EXPECT_EQ(calls[i + 1]->name, "RequestDone");
    }
  }

  // Every record is posted, or still held; none is acknowledged without being
  // posted, and a record comes twice only when the ACK after its post did not
  // reach the exchange.
  const Accounting a = s.ledger.Account();
  EXPECT_EQ(a.lost, 0u);
  EXPECT_EQ(a.lostToForeignAck, 0u);
  EXPECT_EQ(a.unknownPosts, 0u);
  EXPECT_EQ(a.generated, a.acked + a.held);
  const std::vector<std::size_t> failed = FailedWrites(host);
  const auto& posts = s.ledger.posts();
  for (std::size_t i = 0; i < posts.size(); ++i) {
    const bool postedAgain =
        std::any_of(posts.begin() + static_cast<std::ptrdiff_t>(i) + 1, posts.end(),
                    [&](auto& p) { return p.key == posts[i].key; });
    if (!postedAgain) continue;
    const std::size_t answer = posts[i].nextWrite;
    ASSERT_LT(answer, host.written.size()) << "posted again, but never answered";
    EXPECT_EQ(FrameType(host.written[answer]), 0xE5);
    EXPECT_TRUE(std::count(failed.begin(), failed.end(), answer) == 1)
        << "posted again although its ACK was written";
  }
  CheckFiles(s);
}

void CheckAllocation(const FaultScenario& s, Reached& reached) {
  // The receiver takes a body of LM bytes, then the message record and its data;
  // the only other allocation is the trace file's name, whose size (it holds the
  // directory) is none of these.
  const std::set<std::size_t> bodySizes = {4, 54, 17, 15};  // LM of the frames read
  const std::set<std::size_t> messageSizes = {sizeof(PbxMessage), 50, 13, 11};
  int trace = 0, body = 0, message = 0;
  for (const std::size_t size : s.run.platform.refusedAllocations) {
    if (bodySizes.count(size) == 1) {
      ++body;
    } else if (messageSizes.count(size) == 1) {
      ++message;
    } else {
      EXPECT_GT(size, std::strlen(FaultScenario::kDirectory)) << "an allocation of " << size;
      ++trace;
    }
  }
  EXPECT_EQ(CountLines(s.run.host, kTraceFailed), trace);
  EXPECT_EQ(CountLines(s.run.host, kNoMemoryForBody), body);
  EXPECT_EQ(CountLines(s.run.host, kNoMemoryForMessage), message);
  if (trace > 0) reached.lines.insert(kTraceFailed);
  if (body > 0) reached.lines.insert(kNoMemoryForBody);
  if (message > 0) reached.lines.insert(kNoMemoryForMessage);
}

void CheckFileFault(const FaultScenario& s, const Sweep& sweep, Reached& reached) {
  const auto& faults = s.run.platform.fileFaults;
  const auto faultsOn = [&](const std::string& path) {
    return static_cast<int>(
        std::count_if(faults.begin(), faults.end(), [&](auto& f) { return f.path == path; }));
  };
  int traceFaults = 0;
  for (const auto& f : faults)
    traceFaults += EndsWith(f.path, ".trace") ? 1 : 0;
  EXPECT_EQ(CountLines(s.run.host, kTraceFailed), traceFaults);
  if (traceFaults > 0) reached.lines.insert(kTraceFailed);
  reached.dumpFaults += faultsOn("PACKET.TRC") + faultsOn("PACKET.LONG");

  // A file never changes what goes over the line: the run is the fault-free one.
  EXPECT_TRUE(s.Complete());
  EXPECT_TRUE(s.run.host.written == BaselineRun().written);

  // Every decoded call has its dump entry, but for the entries the fault cut.
  int calls = 0, longCalls = 0;
  for (const auto& c : s.run.host.callRecords) {
    ++calls;
    longCalls += c.duration.value >= 1.0 / 24 ? 1 : 0;
  }
  EXPECT_EQ(CheckDumpFile(s.run.platform.File("PACKET.TRC")).whole, calls - faultsOn("PACKET.TRC"));
  EXPECT_EQ(CheckDumpFile(s.run.platform.File("PACKET.LONG")).whole,
            longCalls - faultsOn("PACKET.LONG"));
  (void)sweep;
}

void CheckWriteError(const FaultScenario& s, const Sweep& sweep, Reached& reached) {
  const FakeHost& host = s.run.host;
  std::vector<std::string> expected;
  for (const std::size_t i : FailedWrites(host))
    expected.push_back(FailureLine(host.written[i], kWriteErrorCode));
  std::vector<std::string> actual;
  for (const auto& l : host.logLines) {
    if (Contains(l, "Neuspjelo slanje")) actual.push_back(l);
  }
  EXPECT_EQ(actual, expected);
  for (const auto& l : actual)
    reached.lines.insert(l.substr(0, l.find(':')));
  // A failed write is repeated like an unanswered one: the run goes on to its end.
  if (!sweep.persistent) {
    EXPECT_TRUE(s.Complete());
  }
}

void CheckWriteAbort(const FaultScenario& s, Reached& reached) {
  const FakeHost& host = s.run.host;
  const std::vector<std::size_t> failed = FailedWrites(host);
  if (failed.empty()) return;
  const std::uint8_t type = FrameType(host.written[failed.front()]);
  // The link start sends its link-end frame and the class change its follow-up
  // whatever the write gives; every other aborted write ends the run at once.
  if (type == 0xD7 || type == 0x22) return;
  EXPECT_THAT(NamesAfterFault(host), ElementsAre("WriteBytes", "SetLineControl"));
  ++reached.endedEarly;
}

void CheckReadTimeout(const FaultScenario& s, const Sweep& sweep, Reached& reached) {
  const auto& logs = s.run.host.logLines;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    if (!Contains(logs[i], kIncomplete)) continue;
    reached.lines.insert(kIncomplete);
    // The broken frame is refused, so that the exchange sends it again.
    ASSERT_LT(i + 1, logs.size());
    EXPECT_EQ(logs[i + 1], "Poslan je NACK");
  }
  if (!sweep.persistent) {
    EXPECT_TRUE(s.Complete());
  }
}

void CheckReadAbort(const FaultScenario& s, Reached& reached) {
  if (s.run.host.readFault.failures == 0) return;
  EXPECT_THAT(NamesAfterFault(s.run.host), ElementsAre("WriteBytes", "SetLineControl"));
  ++reached.endedEarly;
}

// Runs the scenario with the Nth call failing; false once the run no longer met it.
bool RunWithFault(const Sweep& sweep, int n, Reached& reached) {
  SCOPED_TRACE(std::string(sweep.name) + ", N = " + std::to_string(n));
  FaultScenario s;
  Arm(s, sweep, n);
  const std::int32_t result = s.Run();
  const Fault& fault = FaultOf(s, sweep.target);

  CheckCommon(s, result);
  reached.duplicates += s.ledger.Account().duplicates;
  switch (sweep.target) {
    case Target::kAllocation:
      CheckAllocation(s, reached);
      break;
    case Target::kFileOpen:
    case Target::kFileSeek:
    case Target::kFileWrite:
      CheckFileFault(s, sweep, reached);
      break;
    case Target::kWriteError:
      CheckWriteError(s, sweep, reached);
      break;
    case Target::kWriteAbort:
      CheckWriteAbort(s, reached);
      break;
    case Target::kReadTimeout:
      CheckReadTimeout(s, sweep, reached);
      break;
    case Target::kReadAbort:
      CheckReadAbort(s, reached);
      break;
  }
  if (fault.failures == 0) {
    // Beyond the last call the run is the fault-free one.
    EXPECT_TRUE(s.Complete());
    EXPECT_EQ(s.ledger.Account().duplicates, 0u);
  }
  return fault.failures > 0;
}

TEST(FaultScenario, WithoutFaults_PostsEveryRecordOnceAndCompletes) {
  FaultScenario s;
  EXPECT_EQ(s.Run(), PBX_RUN_ENDED);
  EXPECT_TRUE(s.Complete());
  const Accounting a = s.ledger.Account();
  EXPECT_EQ(a.generated, 6u);
  EXPECT_EQ(a.posted, 6u);
  EXPECT_EQ(a.acked, 6u);
  EXPECT_EQ(a.duplicates, 0u);
  EXPECT_EQ(s.run.exchange.wakeups().count("150"), 1u);
  EXPECT_EQ(s.run.exchange.classes().count("151"), 1u);
  EXPECT_EQ(CheckDumpFile(s.run.platform.File("PACKET.TRC")).whole, 4);
  EXPECT_EQ(CheckDumpFile(s.run.platform.File("PACKET.LONG")).whole, 1);
  CheckCommon(s, PBX_RUN_ENDED);
}

class CountdownFault : public ::testing::TestWithParam<Sweep> {};

TEST_P(CountdownFault, NthCallFails_EveryRunKeepsTheInvariants) {
  const Sweep& sweep = GetParam();
  BaselineRun();
  Reached reached;
  int n = 1;
  while (RunWithFault(sweep, n, reached)) {
    if (HasFailure()) return;  // the first run that breaks an invariant is enough
    ASSERT_LT(++n, kMaxCountdown);
  }
  std::printf("%s: %d runs, %zu records posted twice\n", sweep.name, n, reached.duplicates);

  // The faults reached the paths they are there for.
  switch (sweep.target) {
    case Target::kAllocation:
      EXPECT_EQ(reached.lines.count(kTraceFailed), 1u);
      EXPECT_EQ(reached.lines.count(kNoMemoryForBody), 1u);
      EXPECT_EQ(reached.lines.count(kNoMemoryForMessage), 1u);
      break;
    case Target::kFileOpen:
    case Target::kFileSeek:
    case Target::kFileWrite:
      EXPECT_EQ(reached.lines.count(kTraceFailed), 1u);
      EXPECT_GT(reached.dumpFaults, 0);
      break;
    case Target::kWriteError:
      EXPECT_EQ(reached.lines.count("Neuspjelo slanje INICOLL(1) paketa"), 1u);
      EXPECT_EQ(reached.lines.count("Neuspjelo slanje INICOLL(2) paketa"), 1u);
      EXPECT_EQ(reached.lines.count("Neuspjelo slanje paketa (cmd=e5)"), 1u);
      // An ACK that does not reach the exchange brings the record again: the host
      // gets it twice (the exchange's answers carry no reference to filter it by).
      if (!sweep.persistent) {
        EXPECT_GT(reached.duplicates, 0u);
      }
      break;
    case Target::kReadTimeout:
      EXPECT_EQ(reached.lines.count(kIncomplete), 1u);
      break;
    case Target::kWriteAbort:
    case Target::kReadAbort:
      EXPECT_GT(reached.endedEarly, 0);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Sweeps, CountdownFault, ::testing::ValuesIn(kSweeps),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pbx::test
