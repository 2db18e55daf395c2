// SPDX-License-Identifier: Apache-2.0
// A trace file read line by line: each line's time, direction and bytes, in constant
// memory. The day starts at the day given (from the file's name, --date, or what its
// clock settings say: trace_date.h) and moves on by one each time the clock goes back by
// more than two hours (a file that runs over midnight, or day files put together; not the
// hour that comes twice when summer time ends). An unreadable line is kept with its
// problem.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "line_reader.h"
#include "trace_file.h"

namespace pbxtrace {

class TraceReader {
 public:
  // day: days since 1970-01-01 of the file's first line; none: undated.
  TraceReader(std::istream& in, std::string fileName, std::optional<int64_t> day);
  bool Next(TraceLine& line);
  // The text of the line Next gave last, as it stands in the file.
  const JoinedLine& text() const { return text_; }

 private:
  LineJoiner joiner_;
  std::string file_;
  std::optional<int64_t> day_;
  int64_t dayStart_ = 0;
  int lastSecond_ = -1;
  size_t number_ = 0;
  JoinedLine text_;
};

}  // namespace pbxtrace
