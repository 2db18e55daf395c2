// SPDX-License-Identifier: Apache-2.0
#include "ledger.h"

#include <cstdio>

#include "frame/frame.h"
#include "sim/lib/host_view.h"

namespace pbx::simapp {

namespace {

std::string TwoDigits(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

}  // namespace

Ledger::Ledger(const std::string& path) : out_(path, std::ios::out | std::ios::trunc) {}

// Each line is flushed at once: a test may read the file while pbxsim still runs.
void Ledger::Line(const std::string& text) {
  out_ << text << '\n' << std::flush;
}

void Ledger::Acked(const pbxsim::Record& record) {
  Line("acked," + pbxsim::HostView(record));
}

void Ledger::Summary(const pbxsim::Exchange& pbx) {
  const pbxsim::Stats& s = pbx.stats();
  Line("link-starts," + std::to_string(s.linkStarts));
  Line("logins," + std::to_string(s.logins));
  Line("link-ends," + std::to_string(s.framesReceived[pbxsim::type::kLinkEnd]));
  Line(std::string("link-up,") + (pbx.linkUp() ? "1" : "0"));
  if (const auto& clock = pbx.clockSet()) {
    Line("clock," + std::to_string(clock->year) + '-' + TwoDigits(clock->month) + '-' +
         TwoDigits(clock->day) + ' ' + TwoDigits(clock->hour) + ':' + TwoDigits(clock->minute));
  }
  for (const auto& [extension, wakeup] : pbx.wakeups())
    Line("wakeup," + extension + ',' + TwoDigits(wakeup.hour) + ':' + TwoDigits(wakeup.minute));
  for (const auto& [extension, classNumber] : pbx.classes())
    Line("class," + extension + ',' + std::to_string(classNumber));
  for (const std::string& extension : pbx.closedPhones())
    Line("closed," + extension);
  for (const std::string& extension : pbx.meterClears())
    Line("meter-cleared," + extension);
  Line("commands," + std::to_string(s.commandsApplied));
  Line("records-acked," + std::to_string(s.recordsAcked));
  Line("records-sent," + std::to_string(s.recordsSent));
  Line("duplicate-sends," + std::to_string(s.duplicateSends));
  Line("answers-lost," + std::to_string(pbx.faultStats().answersLost));
  Line("held," + std::to_string(pbx.held().size()));
}

}  // namespace pbx::simapp
