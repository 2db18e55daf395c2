// SPDX-License-Identifier: Apache-2.0
// The driver's texts are Windows-1250 (Croatian letters č ć đ š ž); the host's
// console and database hold UTF-8. The conversion goes through iconv.
#pragma once

#include <string>
#include <string_view>

namespace pbx::host {

// UTF-8 of a Windows-1250 text. The five byte values that code page leaves
// undefined (0x81, 0x83, 0x88, 0x90, 0x98) and any byte iconv refuses become
// U+FFFD, so a line is never lost for one odd byte.
std::string Cp1250ToUtf8(std::string_view text);

}  // namespace pbx::host
