// SPDX-License-Identifier: Apache-2.0
#include "trace_reader.h"

#include <sstream>

namespace pbxtrace {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Within a day file the clock goes back only when summer time ends (an hour) or the
// machine's clock is set back; a new day goes back by most of a day.
constexpr int kNewDayStep = 2 * 3600;

}  // namespace

TraceReader::TraceReader(std::istream& in, std::string fileName, std::optional<int64_t> day)
    : joiner_(in),
      file_(std::move(fileName)),
      day_(day),
      dayStart_(day.value_or(0) * kSecondsPerDay) {}

bool TraceReader::Next(TraceLine& line) {
  if (!joiner_.Next(text_)) return false;
  line = TraceLine{};
  line.file = file_;
  line.number = ++number_;
  line.dated = day_.has_value();
  const std::string_view text = text_.text;
  // A line holding CR LF counts as the pieces it spans, as an editor numbers them.
  number_ += text_.pieces - 1;
  const LineStart start = ReadLineStart(text);
  if (!start.Begins()) {
    line.problem = text_.tooLong() ? "a line of " + std::to_string(text_.length) +
                                         " bytes, longer than any the driver writes"
                                   : "not a trace line";
    return true;
  }
  if (*start.second < lastSecond_ - kNewDayStep) dayStart_ += kSecondsPerDay;
  lastSecond_ = *start.second;
  line.time = std::string(text.substr(0, kTimeLength));
  line.when = dayStart_ + *start.second;
  line.direction = *start.direction;
  if (text_.tooLong()) {
    line.problem =
        "a line of " + std::to_string(text_.length) + " bytes, longer than any the driver writes";
  } else if (auto bytes = ReadColumns(text)) {
    line.bytes = std::move(*bytes);
  } else {
    line.problem = "the hex column does not match the line";
  }
  return true;
}

std::vector<TraceLine> ParseTrace(std::string_view content, std::string_view fileName) {
  std::istringstream in{std::string(content)};
  TraceReader reader(in, std::string(fileName), DayOfFileName(fileName));
  std::vector<TraceLine> lines;
  for (TraceLine line; reader.Next(line);)
    lines.push_back(std::move(line));
  return lines;
}

}  // namespace pbxtrace
