// SPDX-License-Identifier: Apache-2.0
// Checks of the text of a request before it reaches the API.
#pragma once

#include <cstddef>
#include <string_view>

namespace pbx::host {

// Well-formed UTF-8: no stray continuation byte, no overlong form, no surrogate,
// nothing past U+10FFFF.
bool ValidUtf8(std::string_view text);

// A Content-Length of digits alone, at most the limit.
bool FitsLimit(std::string_view contentLength, std::size_t limit);

}  // namespace pbx::host
