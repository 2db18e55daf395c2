// SPDX-License-Identifier: Apache-2.0
// Reads how many call records the reference host has stored in its SQLite
// database, while it runs (the database is in WAL mode: readers do not block it).
#pragma once

#include <cstdint>
#include <string>

namespace pbx::bench {

// -1 when the database or its table cannot be read yet.
std::int64_t StoredCallRecords(const std::string& databasePath);

}  // namespace pbx::bench
