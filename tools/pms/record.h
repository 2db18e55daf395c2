// SPDX-License-Identifier: Apache-2.0
// One record of the PMS link: a two-character record type, then fields, each a
// two-character field id followed at once by its value and ended by '|':
//   GI|RN101|G#4711|GNSmith|
// The record is the text between STX and ETX; framing lives in frame.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pbx::pms {

inline constexpr char kSeparator = '|';

struct Field {
  std::string id;  // two characters: "RN", "G#", "P#"
  std::string value;
  bool operator==(const Field&) const = default;
};

struct Record {
  std::string type;  // two characters: "GI", "PS"
  std::vector<Field> fields;

  // The first field with this id, if any.
  std::optional<std::string_view> Get(std::string_view id) const;
  // The value, or the empty text when the field is missing.
  std::string Value(std::string_view id) const;
  bool Has(std::string_view id) const { return Get(id).has_value(); }
  // Appends the field, or replaces the value of the first one with this id.
  Record& Set(std::string_view id, std::string_view value);
  bool operator==(const Record&) const = default;
};

// A record as text: the type, then every field in order, each ended by '|'.
std::string Encode(const Record& record);

enum class ParseError {
  kNone,
  kEmpty,         // no text at all
  kBadType,       // the type is not two characters followed by '|' or the end
  kShortField,    // a field shorter than its two-character id
  kBadCharacter,  // a control character (below 0x20) inside the record
};
std::string_view Describe(ParseError error);

struct Parsed {
  std::optional<Record> record;
  ParseError error = ParseError::kNone;
};

// Reads a record. Empty fields between separators ("||") are skipped, a missing
// final '|' is accepted, and unknown field ids are kept as they came: the reader
// of the record asks only for the ids it knows.
Parsed Parse(std::string_view text);

}  // namespace pbx::pms
