// SPDX-License-Identifier: Apache-2.0
#include "pms/record.h"

namespace pbx::pms {

std::optional<std::string_view> Record::Get(std::string_view id) const {
  for (const Field& field : fields) {
    if (field.id == id) return std::string_view(field.value);
  }
  return std::nullopt;
}

std::string Record::Value(std::string_view id) const {
  return std::string(Get(id).value_or(std::string_view()));
}

Record& Record::Set(std::string_view id, std::string_view value) {
  for (Field& field : fields) {
    if (field.id == id) {
      field.value = value;
      return *this;
    }
  }
  fields.push_back(Field{std::string(id), std::string(value)});
  return *this;
}

std::string Encode(const Record& record) {
  std::string text = record.type;
  text += kSeparator;
  for (const Field& field : record.fields) {
    text += field.id;
    text += field.value;
    text += kSeparator;
  }
  return text;
}

std::string_view Describe(ParseError error) {
  switch (error) {
    case ParseError::kNone:
      return "no error";
    case ParseError::kEmpty:
      return "empty record";
    case ParseError::kBadType:
      return "the record type is not two characters";
    case ParseError::kShortField:
      return "a field is shorter than its id";
    case ParseError::kBadCharacter:
      return "a control character inside the record";
  }
  return "unknown error";
}

Parsed Parse(std::string_view text) {
  if (text.empty()) return {std::nullopt, ParseError::kEmpty};
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) return {std::nullopt, ParseError::kBadCharacter};
  }
  if (text.size() < 2 || (text.size() > 2 && text[2] != kSeparator)) {
    return {std::nullopt, ParseError::kBadType};
  }
  Record record;
  record.type = std::string(text.substr(0, 2));
  std::size_t at = 3;
  while (at < text.size()) {
    std::size_t end = text.find(kSeparator, at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(at, end - at);
    at = end + 1;
    if (item.empty()) continue;
    if (item.size() < 2) return {std::nullopt, ParseError::kShortField};
    record.fields.push_back(Field{std::string(item.substr(0, 2)), std::string(item.substr(2))});
  }
  return {std::move(record), ParseError::kNone};
}

}  // namespace pbx::pms
