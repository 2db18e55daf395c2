// SPDX-License-Identifier: Apache-2.0
// Prometheus metrics of a running link, for node_exporter's textfile collector:
// the text exposition format, written to a file atomically (a temporary file in
// the same directory, then a rename), so that the collector never reads half a
// file. No HTTP server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/atomic_file.h"
#include "host/store/store.h"

namespace pbx::host {

inline constexpr int kMetricsEverySeconds = 15;

// The forwarder to the chain's centre, when the run forwards.
struct ForwardMetrics {
  std::int64_t outbox = 0;  // rows not yet confirmed by the centre
  bool connected = false;
  bool centreOnline = false;
  // What keeps the centre from confirming: "" none, "another_database",
  // "unconfirmed".
  std::string trouble;
};

struct MetricsSnapshot {
  bool linkUp = false;
  Counts rows;  // the database's records, copies and commands as the link sees them
  std::optional<std::int64_t> lastRecordUnix;  // seconds since 1970, UTC
  std::int64_t runs = 0;
  std::int64_t storeFailures = 0;
  std::optional<ForwardMetrics> forward;
  std::string more;  // further families in the text format (the PMS link's)
};

std::string MetricsText(const MetricsSnapshot& m);

using common::WriteFileAtomically;

}  // namespace pbx::host
