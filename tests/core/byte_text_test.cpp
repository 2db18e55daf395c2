// SPDX-License-Identifier: Apache-2.0
#include "core/byte_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pbx {
namespace {

TEST(HexDigitsOf, Bytes_GiveTwoUpperCaseDigits) {
  constexpr struct {
    std::uint8_t byte;
    const char* text;
  } kCases[] = {{0x00, "00"}, {0x09, "09"}, {0x0A, "0A"}, {0x5C, "5C"},
                {0xAB, "AB"}, {0xF0, "F0"}, {0xFF, "FF"}};
  for (const auto& c : kCases) {
    const auto digits = HexDigitsOf(c.byte);
    EXPECT_EQ(std::string(digits.data(), digits.size()), c.text);
  }
}

}  // namespace
}  // namespace pbx
