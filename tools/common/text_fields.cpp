// SPDX-License-Identifier: Apache-2.0
#include "common/text_fields.h"

#include <cstdio>

namespace pbx::common {

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string CsvField(std::string_view text) {
  // A spreadsheet reads a cell that starts so as a formula: an apostrophe keeps
  // it text (a called number "=<>:;000" of the exchange's digits, say).
  const bool formula =
      !text.empty() && std::string_view("=+-@").find(text[0]) != std::string_view::npos;
  std::string guarded;  // appended, not "'" + text: GCC 12 at -O3 warns falsely on that
  guarded.reserve(text.size() + 1);
  if (formula) guarded += '\'';
  guarded.append(text);
  if (guarded.find_first_of(",\"\r\n") == std::string::npos) return guarded;
  std::string out = "\"";
  for (const char c : guarded) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace pbx::common
