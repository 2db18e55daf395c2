// SPDX-License-Identifier: Apache-2.0
// A JSON object built one member at a time, on one line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pbxtrace {

// The text as a JSON string, quotes included. Bytes above 0x7F pass as they are; the
// callers only give ASCII.
std::string JsonQuote(std::string_view text);

class JsonObject {
 public:
  void String(std::string_view name, std::string_view value) { Raw(name, JsonQuote(value)); }
  void Number(std::string_view name, int64_t value) { Raw(name, std::to_string(value)); }
  void Bool(std::string_view name, bool value) { Raw(name, value ? "true" : "false"); }
  void Raw(std::string_view name, std::string_view json);
  std::string Text() const { return text_ + "}"; }

 private:
  std::string text_ = "{";
};

}  // namespace pbxtrace
