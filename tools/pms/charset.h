// SPDX-License-Identifier: Apache-2.0
// Guest names come in the PMS's code page (often CP850 or Windows-1252, seldom
// UTF-8); the engine keeps them in UTF-8. iconv names the code pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pbx::pms {

// nullopt when the code page is unknown to iconv or the text is not valid in it.
std::optional<std::string> Convert(std::string_view text, const std::string& from,
                                   const std::string& to);
// Whether iconv knows both code pages.
bool CanConvert(const std::string& from, const std::string& to);

}  // namespace pbx::pms
