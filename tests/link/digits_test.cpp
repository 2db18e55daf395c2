// SPDX-License-Identifier: Apache-2.0
#include "link/digits.h"

#include <gtest/gtest.h>

#include "support/fake_host.h"

namespace pbx {
namespace {

using test::Hex;

struct EncodeCase {
  const char* text;
  const char* packed;
};

TEST(EncodeDigits, Texts_PackTwoDigitsPerByteWithFillers) {
  constexpr EncodeCase kCases[] = {
      {"", "FF FF FF"},
      {" 42 ", "42 FF FF"},
      {"7", "7F FF FF"},
      {"101", "10 1F FF"},
      {"12345", "12 34 5F"},
      {"1234567", "12 34 56"},
      {"\t\r\n234\v\f", "23 4F FF"},
      {"123456", "12 34 56"},
      {"1 2", "F0 2F FF"},
  };
  for (const EncodeCase& c : kCases) {
    const PackedExtension p = EncodeDigits(c.text);
    EXPECT_EQ(Hex({p.begin(), p.end()}), c.packed) << '"' << c.text << '"';
  }
}

TEST(EncodeDigits, NonDigits_AreNotRefused) {
  // 'A' is 0x41: it starts a byte as 0x10 and adds 0x11 when it follows.
  const PackedExtension p = EncodeDigits("AA");
  EXPECT_EQ(Hex({p.begin(), p.end()}), "11 FF FF");
}

struct DecodeCase {
  const char* packed;
  const char* text;
};

TEST(DecodeDigits, ThreeBytes_StopAtFirstFillerNibble) {
  constexpr DecodeCase kCases[] = {
      {"10 1F FF", "101"}, {"12 34 56", "123456"}, {"FF FF FF", ""},
      {"1A FF FF", "1:"},  {"1F 23 45", "1"},      {"AB CD E0", ":;<=>0"},
  };
  for (const DecodeCase& c : kCases) {
    const auto bytes = test::Bytes(c.packed);
    EXPECT_STREQ(DecodeDigits<3>(bytes).c_str(), c.text) << c.packed;
  }
}

TEST(DecodeDigits, FieldLimit_NeverReadsPastCountOrSpan) {
  const auto bytes = test::Bytes("12 34 56 78");
  EXPECT_STREQ(DecodeDigits<2>(bytes).c_str(), "1234");
  EXPECT_STREQ(DecodeDigits<8>(std::span(bytes).first(1)).c_str(), "12");
  EXPECT_STREQ(DecodeDigits<3>(std::span<const std::uint8_t>{}).c_str(), "");
}

}  // namespace
}  // namespace pbx
