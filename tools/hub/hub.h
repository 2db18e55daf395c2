// SPDX-License-Identifier: Apache-2.0
// `pbxhub run`: the sites' messages from the broker into PostgreSQL, the commits
// confirmed back to each site, and the centre's commands published to the sites.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "chain/mqtt_client.h"

namespace pbx::hub {

struct HubOptions {
  chain::BrokerSettings broker;
  std::string conninfo;
  std::size_t batch = 500;
  std::chrono::milliseconds gather{50};
  std::size_t queueLimit = 10000;
  std::chrono::seconds commandTimeout{30};
  std::chrono::milliseconds maxDatabasePause{10000};
  // Rows of a database held back are said (the log, a notice to the site) at once,
  // then at most this often for each site and database.
  std::chrono::milliseconds heldEvery{600000};
};

// A line for the operator (stderr); called from several threads, one line a call.
using LogLine = std::function<void(const std::string&)>;

// Runs until *stop becomes true: then finishes the batch in hand, publishes the
// hub's offline status and returns. The database must be migrated already.
// Returns an empty text, or why it could not start (the broker's settings).
std::string RunHub(const HubOptions& options, const std::atomic<bool>& stop, const LogLine& log);

// The hub's status payloads.
std::string HubStatusPayload(bool online);

}  // namespace pbx::hub
