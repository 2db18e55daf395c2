// SPDX-License-Identifier: Apache-2.0
// A host for tests: fills a HostInterface whose callbacks record every call in a
// journal and answer as the test sets them up. ReadByte serves scripted bytes and
// results; when the script is empty it answers "no byte" after moving the
// virtual clock by its read timeout, as a real host's read would.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/results.h"
#include "fake_platform.h"
#include "pbxdriver/pbxdriver.h"

namespace pbx::test {

// A date-time as text for journals: "YYYY-MM-DD HH:MM:SS", or "invalid".
std::string Show(const PbxDateTime& t);
// Windows-1250 bytes of a UTF-8 text, and back (for the letters the driver uses).
std::string ToCp1250(const std::string& utf8);
std::string FromCp1250(const std::string& cp1250);
// Bytes as "ED 12 04" text.
std::string Hex(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> Bytes(const std::string& hex);

struct CallRecordArgs {
  std::int32_t kind;
  PbxDateTime callDate;
  PbxDateTime start;
  PbxDateTimeSpan duration;
  std::string extension;
  std::int32_t meterPulses;
  std::int32_t zero1;
  std::int32_t zero2;
  std::string calledNumber;
};

class FakeHost {
 public:
  FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  HostInterface block{};
  const HostInterface& host() const { return block; }

  // --- Settings -------------------------------------------------------------
  void Settings(int maxRetries, int responseTimeout, int hostRequestsEnabled, int portNumber) {
    block.maxRetries = maxRetries;
    block.responseTimeout = responseTimeout;
    block.hostRequestsEnabled = hostRequestsEnabled;
    block.portNumber = portNumber;
  }

  // --- The line -------------------------------------------------------------
  struct ReadStep {
    std::int32_t result;  // PBX_IO_OK with `byte`, or the code to answer
    std::uint8_t byte;
  };
  std::deque<ReadStep> input;
  void Feed(const std::vector<std::uint8_t>& bytes);
  void FeedHex(const std::string& hex) { Feed(Bytes(hex)); }
  void FeedResult(std::int32_t result) { input.push_back({result, 0}); }
  std::int32_t idleReadResult = 1;                      // answer when the script is empty
  std::int64_t readTimeoutMs = 100;                     // virtual time an unanswered read takes
  std::function<std::int32_t(std::uint8_t*)> readByte;  // replaces the script when set
  // Faults by countdown, met before the script or readByte: the read answers
  // readFaultResult without a byte (a time-out or read error takes readTimeoutMs of
  // virtual time, the abort value none), and the byte due stays on the line.
  Fault readFault;
  std::int32_t readFaultResult = 1;

  std::vector<std::vector<std::uint8_t>> written;  // one entry per WriteBytes call
  std::deque<std::int32_t> writeResults;           // answers in turn; 0 when empty
  std::function<std::int32_t(const std::uint8_t*, std::int32_t)> writeBytes;  // replaces both
  // A write the fault fails is recorded in `written` but reaches neither
  // writeResults nor writeBytes (nothing goes on the line); it answers writeFaultResult.
  Fault writeFault;
  std::int32_t writeFaultResult = 5;
  std::string WrittenHex() const;  // every write, "|" between calls

  std::vector<int> lineControl;
  std::function<void(int)> onLineControl;  // told of every SetLineControl

  // --- Requests -------------------------------------------------------------
  // Each GetNextRequest takes the next entry: its result, and the fields it puts
  // into the slot when the result is 0. Empty: -1, nothing to send.
  struct Delivery {
    std::int32_t result = 0;
    std::function<void(HostRequest&)> fill;
  };
  std::deque<Delivery> deliveries;
  void Deliver(std::function<void(HostRequest&)> fill) {
    deliveries.push_back({0, std::move(fill)});
  }
  // Replaces the deliveries when set: a host with a queue of its own.
  std::function<std::int32_t(HostRequest&)> nextRequest;

  // --- Answers of the other callbacks ---------------------------------------
  std::function<bool()> stop;  // StopRequested; false when unset
  int stopCalls = 0;
  std::int32_t postResult = 0;  // every Post* callback
  std::function<std::int32_t(const std::string& callback)> postResultFor;
  std::deque<std::int32_t> openPortResults;  // answers in turn; 0 when empty

  // --- What the driver did --------------------------------------------------
  struct Call {
    std::string name;
    std::string args;  // a readable rendering of the arguments
    std::int64_t atMs;
  };
  // Every callback in order. A fault met by countdown is an entry too: "Fault" with
  // the callback and the answer it gave ("ReadByte -99", "WriteBytes 5").
  std::vector<Call> journal;
  std::function<void(const Call&)> onCall;  // told of each entry as it is made
  std::vector<std::string> Names() const;   // journal names in order, StopRequested left out
  std::vector<std::string> logLines;        // UTF-8, converted from what the driver sent
  std::vector<std::string> rawLogLines;     // exactly the bytes the driver sent
  std::vector<PbxDateTime> logTimes;
  std::vector<CallRecordArgs> callRecords;
  std::vector<HostRequest> slotsSeen;  // a copy of the slot at each request callback
  std::vector<int> linkStates;

 private:
  void Record(const char* name, std::string args);
};

}  // namespace pbx::test

namespace pbx {

// Results in test failures as the numbers they carry on the C boundary.
inline void PrintTo(LineResult r, std::ostream* os) {
  *os << static_cast<int>(r);
}
inline void PrintTo(StepResult r, std::ostream* os) {
  *os << static_cast<int>(r);
}

}  // namespace pbx
