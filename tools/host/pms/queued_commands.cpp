// SPDX-License-Identifier: Apache-2.0
#include "host/pms/queued_commands.h"

#include <cstdio>

namespace pbx::host {
namespace {

std::string Digits(int value, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*d", width, value);
  return text;
}

}  // namespace

NewRequest RequestOf(const pms::ExchangeCommand& command) {
  NewRequest request;
  request.code = command.code;
  request.extension = command.extension;
  if (command.code == "63") request.classValue = command.classValue;
  if (command.wakeup) {
    const pms::DateTime& at = *command.wakeup;
    request.wakeupDate = Digits(at.year, 4) + "-" + Digits(at.month, 2) + "-" + Digits(at.day, 2);
    if (command.code == "64") request.wakeupTime = Digits(at.hour, 2) + ":" + Digits(at.minute, 2);
  }
  return request;
}

std::int64_t QueuedCommands::Queue(const pms::ExchangeCommand& command) {
  const std::int64_t id = store_.Queue(RequestOf(command), now_());
  open_.insert(id);
  return id;
}

std::vector<std::pair<std::int64_t, bool>> QueuedCommands::Finished() {
  std::vector<std::pair<std::int64_t, bool>> finished;
  if (open_.empty()) return finished;
  const std::int64_t version = store_.DataVersion();
  if (version == seenVersion_ && !watched_) return finished;
  seenVersion_ = version;
  watched_ = false;
  for (auto it = open_.begin(); it != open_.end();) {
    const std::optional<RequestRow> row = store_.Request(*it);
    const bool ended = !row || (row->state != kStatePending && row->state != kStateSent);
    if (!ended) {
      ++it;
      continue;
    }
    finished.emplace_back(*it, row && row->state == kStateDone);
    it = open_.erase(it);
  }
  return finished;
}

}  // namespace pbx::host
