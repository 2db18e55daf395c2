// SPDX-License-Identifier: Apache-2.0
// The PMS engine's exchange commands, queued in pbxhost's request queue like the
// desk's and the command line's; the driver takes them from there. Whether the
// exchange applied one is read back from its row: done, or failed or
// unconfirmed (not applied, as far as the PMS is told).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "host/link/ole_time.h"
#include "host/store/store.h"
#include "pms/store.h"

namespace pbx::host {

NewRequest RequestOf(const pms::ExchangeCommand& command);

class QueuedCommands : public pms::ExchangeCommands {
 public:
  explicit QueuedCommands(Store& store, std::function<CivilTime()> now = LocalNow)
      : store_(store), now_(std::move(now)) {}

  std::int64_t Queue(const pms::ExchangeCommand& command) override;
  // A command queued before a restart whose end the engine still waits for.
  void Watch(std::int64_t id) {
    open_.insert(id);
    watched_ = true;
  }
  // The commands that finished since the last call, each once: its id and
  // whether the exchange applied it. Their rows are read again only once another
  // connection (the exchange's link) wrote to the database.
  std::vector<std::pair<std::int64_t, bool>> Finished();
  std::size_t open() const { return open_.size(); }

 private:
  Store& store_;
  std::function<CivilTime()> now_;
  std::set<std::int64_t> open_;
  std::optional<std::int64_t> seenVersion_;
  bool watched_ = false;  // a command watched since the rows were last read
};

}  // namespace pbx::host
