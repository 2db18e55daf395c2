// SPDX-License-Identifier: Apache-2.0
// Prometheus metrics of a running link, for node_exporter's textfile collector:
// the text exposition format, written to a file atomically (a temporary file in
// the same directory, then a rename), so that the collector never reads half a
// file. No HTTP server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store.h"

namespace pbx::host {

inline constexpr int kMetricsEverySeconds = 15;

struct MetricsSnapshot {
  bool linkUp = false;
  Counts rows;  // the database's records, copies and commands as the link sees them
  std::optional<std::int64_t> lastRecordUnix;  // seconds since 1970, UTC
  std::int64_t runs = 0;
  std::int64_t storeFailures = 0;
};

std::string MetricsText(const MetricsSnapshot& m);

// Writes text to path through path + ".tmp"; false with the reason otherwise.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error);

}  // namespace pbx::host
