// SPDX-License-Identifier: Apache-2.0
// A text as a field of what the programs print for other programs: JSON and CSV.
#pragma once

#include <string>
#include <string_view>

namespace pbx::common {

// A JSON string literal, escaped.
std::string JsonString(std::string_view text);
// A CSV field, quoted when it holds a comma, quote or line break, with an
// apostrophe before a leading = + - or @.
std::string CsvField(std::string_view text);

}  // namespace pbx::common
