// SPDX-License-Identifier: Apache-2.0
// Traces written by the driver itself, in virtual time, against the simulated
// exchange: the fixtures of the trace tool's tests, so the format is the real one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pbxdriver/pbxdriver.h"
#include "sim/lib/exchange.h"
#include "support/fake_host.h"
#include "trace/lib/packets.h"

namespace pbx::test {

struct Scenario {
  pbxsim::Config exchange;  // DefaultExchangeConfig() unless changed
  std::vector<pbxsim::Record> traffic;
  // Host commands, each filling the slot the way a host does.
  std::vector<std::function<void(HostRequest&)>> commands;
  // Byte strings put on the line one at a time, each once the link is ready and the
  // exchange has nothing on the line, so that what follows them is silence.
  std::vector<std::vector<std::uint8_t>> whenIdle;
  // Acts on the exchange once the link is first ready (overrides, SendNow).
  std::function<void(pbxsim::Exchange&)> onReady;
  int startHour = 12;
  int startMinute = 0;
  std::int64_t maxMs = 10 * 60'000;
  std::int64_t minMs = 0;  // go on at least this long
};

struct Recording {
  std::map<std::string, std::string> files;  // every file the driver wrote, by path
  pbxsim::Stats stats;
  pbxsim::FaultStats faults;
  std::uint64_t injectedBytes = 0;
  std::vector<std::string> posted;  // every Post* callback with its arguments, in order
  std::vector<std::vector<std::uint8_t>> written;  // every WriteBytes
  bool bytesLeftOnLine = false;

  // The trace files in the order of their names (their days), with their contents.
  std::vector<std::pair<std::string, std::string>> Traces() const;
  std::string File(const std::string& suffix) const;  // the file whose path ends so
  // Every trace file parsed, decoded and analysed as one stretch of traffic.
  std::vector<pbxtrace::Packet> Packets(std::int64_t gapSeconds = 10) const;
};

pbxsim::Config ExchangeConfig();

// Hotel traffic of `minutes` from 12:00 on a line whose exchange cuts frames short,
// flips bits and loses bytes at the given rates.
struct Noise {
  std::uint32_t seed = 1;
  double cutFrameRate = 0.0;
  double bitErrorRate = 0.0;
  double dropRate = 0.0;
};
Scenario NoisyTraffic(const Noise& noise, std::uint32_t trafficSeed, double callsPerHour,
                      int minutes);
Recording RecordRun(const Scenario& scenario);

// Host commands.
std::function<void(HostRequest&)> Command(const char* code, const char* extension,
                                          const char* classValue = "", int hour = 0,
                                          int minute = 0);

// A record for the exchange to hold at the given minute after the start.
pbxsim::Record CallAt(int minute, const std::string& extension, const std::string& called,
                      int durationMinutes, int startHour = 12);

}  // namespace pbx::test
