// SPDX-License-Identifier: Apache-2.0
#include "common/operator_checks.h"

namespace pbx::common {

// Checks what an operator typed and turns it into dates and time bounds. The functions returning a
// string give an empty one for good input and otherwise a message quoting the text. SinceBound and
// UntilBound dereference the parse result directly, so a non-empty text must have passed
// SinceProblem first.
std::string ExtensionProblem(const std::string& text) {
  // The exchange's packed digits A to E reach the host as : ; < = >.
  const bool digits = !text.empty() && text.size() <= 6 &&
                      text.find_first_not_of("0123456789:;<=>") == std::string::npos;
  return digits ? ""
                : "extension must be 1 to 6 of the digits 0-9 and : ; < = > (the exchange's A-E), "
                  "not '" +
                      text + "'";
}

std::string ClockProblem(const std::string& text) {
  return ParseClock(text) ? "" : "time must be HH:MM from 00:00 to 23:59, not '" + text + "'";
}

std::string DateProblem(const std::string& text) {
  return ParseRecordDate(text) ? "" : "date must be a real date YYYY-MM-DD, not '" + text + "'";
}

std::string SinceProblem(const std::string& text) {
  return ParseRecordDateTime(text)
             ? ""
             : "must be YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], not '" + text + "'";
}

std::string ClassProblem(const std::string& text) {
  const bool digit = text.size() == 1 && text[0] >= '0' && text[0] <= '9';
  return digit ? "" : "class of service must be one digit 0 to 9, not '" + text + "'";
}

bool ClockAhead(const CivilTime& now, const CivilTime& clock) {
  // Seconds are ignored, and the current minute is not ahead: at 14:30, NextDate puts 14:30 on
  // tomorrow.
  return clock.hour > now.hour || (clock.hour == now.hour && clock.minute > now.minute);
}

std::string NextDate(const CivilTime& now, const CivilTime& clock) {
  return IsoDate(ClockAhead(now, clock) ? now : AddDays(now, 1));
}

Problem WakeupInThePast(const CivilTime& now, const std::string& day, const std::string& clock) {
  const std::string today = IsoDate(now);
  const std::optional<CivilTime> at = ParseClock(clock);
  // Zero-padded ISO dates compare as text in calendar order. An unreadable clock is not reported
  // here; ClockProblem words that message.
  if (!at || day > today || (day == today && ClockAhead(now, *at))) return std::nullopt;
  return "the wake-up time " + day + " " + clock + " has passed (it is " + today + " " +
         ClockText(now) + ")";
}

std::optional<std::string> SinceBound(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return IsoDateTime(*ParseRecordDateTime(text));
}

std::optional<std::string> UntilBound(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // Ten characters are a bare date, which as an upper bound takes in the whole day.
  if (text.size() == 10) return text + "T23:59:59";
  return IsoDateTime(*ParseRecordDateTime(text));
}

}  // namespace pbx::common
