// SPDX-License-Identifier: Apache-2.0
#include "json.h"

#include <cstdio>

namespace pbxtrace {

std::string JsonQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void JsonObject::Raw(std::string_view name, std::string_view json) {
  if (text_.size() > 1) text_ += ", ";
  text_ += JsonQuote(name);
  text_ += ": ";
  text_ += json;
}

}  // namespace pbxtrace
