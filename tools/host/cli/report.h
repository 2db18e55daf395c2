// SPDX-License-Identifier: Apache-2.0
// What `pbxhost calls` and `pbxhost events` print.
#pragma once

#include <ostream>
#include <string_view>
#include <vector>

#include "common/text_fields.h"
#include "host/store/store.h"

namespace pbx::host {

enum class CallFormat { kTable, kCsv, kJson };

void PrintCalls(std::ostream& out, const std::vector<StoredCall>& calls, CallFormat format);
// As the rows come from the cursor, in constant memory (a table's widths are those of its
// first rows).
void StreamCalls(std::ostream& out, CallCursor& cursor, CallFormat format);
// The CSV's header line, and one call's line.
std::string CsvHeader();
std::string CsvCall(const StoredCall& call);
void PrintTimeline(std::ostream& out, const std::vector<TimelineEntry>& entries);
// The same, read from the store a row at a time.
void StreamTimeline(std::ostream& out, Store& store);
void PrintRequests(std::ostream& out, const std::vector<RequestRow>& requests);

// H:MM:SS of a duration in seconds; "-" for none.
std::string DurationText(const std::optional<std::int64_t>& seconds);
using common::CsvField;
using common::JsonString;

}  // namespace pbx::host
