// SPDX-License-Identifier: Apache-2.0
// pbxpmssim: a property-management system on the PMS link, for trying pbxhost's
// side without a hotel. It listens (as a PMS usually does) or connects, plays a
// script or a generated day of check-ins, moves, wake-ups and check-outs, answers
// every posting (a share refused, if asked), keeps a ledger and prints what it saw.
#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "pms/tcp.h"
#include "pmssim/pms_side.h"

namespace {

std::atomic<bool> gStop{false};

void OnSignal(int) {
  gStop = true;
}

void Print(const std::string& line) {
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pbx;
  CLI::App app{"pbxpmssim: a PMS on the hotel interface link (FIAS-style records over TCP)"};
  std::string listen, connect, scriptPath, refuseCode = "NG", charset = "CP850";
  int generate = 0, keepAlive = 60;
  double duration = 0, refuseShare = 0, dayLength = 60;
  unsigned seed = 1;
  bool interfaceStarts = false, ackNak = false, checksum = false;
  auto* where = app.add_option_group("where");
  where->add_option("--listen", listen, "listen at ADDR:PORT (port 0: any free port)");
  where->add_option("--connect", connect, "connect to HOST:PORT");
  where->require_option(1);
  app.add_option("--script", scriptPath, "the steps to play (see tools/pmssim/script.h)");
  app.add_option("--generate", generate, "play a generated day of this many rooms");
  app.add_option("--day-seconds", dayLength, "the generated day's length in seconds");
  app.add_option("--duration", duration, "end the link (LE) this many seconds after it came alive");
  app.add_flag("--interface-starts", interfaceStarts,
               "wait for the interface's LS instead of sending LS first");
  app.add_flag("--ack-nak", ackNak, "answer every frame with ACK or NAK, and wait for them");
  app.add_flag("--checksum", checksum, "a checksum byte after ETX");
  app.add_option("--keep-alive", keepAlive, "seconds between keep-alive LA records");
  app.add_option("--refuse-share", refuseShare, "the share of postings refused (0 to 1)")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--refuse-code", refuseCode,
                 "the answer of a refused posting (NG, NP, CO, NA, UR)");
  app.add_option("--seed", seed, "the seed of the refusals");
  app.add_option("--charset", charset, "the code page of guest names");
  CLI11_PARSE(app, argc, argv);

  pmssim::PmsOptions options;
  options.link.role = pms::LinkRole::kPms;
  options.link.weStart = !interfaceStarts;
  options.link.ackNak = ackNak;
  options.link.checksum = checksum;
  options.link.keepAliveSeconds = keepAlive;
  options.link.silenceSeconds = keepAlive * 3;
  options.refuseShare = refuseShare;
  options.refuseCode = refuseCode;
  options.seed = seed;
  options.charset = charset;
  if (!scriptPath.empty()) {
    std::ifstream file(scriptPath);
    std::stringstream text;
    text << file.rdbuf();
    std::string error;
    const auto steps = pmssim::ParseScript(text.str(), error);
    if (!file || !steps) {
      std::cerr << "pbxpmssim: " << scriptPath << ": " << (file ? error : "cannot be read") << "\n";
      return 2;
    }
    options.steps = *steps;
  } else if (generate > 0) {
    options.steps = pmssim::GenerateDay(generate, dayLength);
  }

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  pmssim::PmsSide side(options, Print);
  std::int64_t aliveSince = -1;
  std::atomic<bool> ending{false};
  auto each = [&](const pms::Instant& now) {
    if (side.aliveCount() > 0 && aliveSince < 0) aliveSince = now.ms;
    const bool due = duration > 0 && aliveSince >= 0 &&
                     now.ms - aliveSince >= static_cast<std::int64_t>(duration * 1000);
    if ((due || gStop) && !ending) {
      ending = true;
      side.End(now);
    }
  };

  std::string error;
  int fd = -1;
  if (!listen.empty()) {
    const auto at = pms::ParseHostPort(listen);
    const int listener = at ? pms::ListenTcp(*at, error) : -1;
    if (listener < 0) {
      std::cerr << "pbxpmssim: cannot listen at " << listen << ": "
                << (at ? error : "not ADDR:PORT") << "\n";
      return 1;
    }
    const int port = pms::LocalPort(listener);
    Print("listening on " + at->host + ":" + std::to_string(port));
    while (fd < 0 && !gStop)
      fd = pms::AcceptTcp(listener, {}, 200, nullptr, nullptr);
    pms::CloseSocket(listener);
  } else {
    const auto to = pms::ParseHostPort(connect);
    fd = to ? pms::ConnectTcp(*to, error) : -1;
    if (fd < 0) {
      std::cerr << "pbxpmssim: cannot connect to " << connect << ": "
                << (to ? error : "not HOST:PORT") << "\n";
      return 1;
    }
  }
  if (fd >= 0) {
    const pms::LoopResult result = pms::RunConnection(fd, side, ending, each);
    Print("connection ended: " + result.reason);
  }
  for (const std::string& line : side.Summary())
    Print(line);
  return 0;
}
