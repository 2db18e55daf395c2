// SPDX-License-Identifier: Apache-2.0
#include "host/link/cp1250.h"

#include <gtest/gtest.h>

#include <string_view>

namespace pbx::host {
namespace {

// Checks the conversion of Windows-1250 bytes to UTF-8. Each row of the table becomes a test of
// its own, named after the row, and a separate test converts a long text. Bytes that the code page
// leaves undefined must come out as U+FFFD, not vanish or stop the conversion.
struct Cp1250Case {
  const char* name;
  std::string_view windows1250;
  std::string_view utf8;
};

// Some literals are split because a hex escape takes in every hex digit that follows: "\xF0enje"
// would read the e as part of the number.
constexpr Cp1250Case kCases[] = {
    {"empty", "", ""},
    {"plain ASCII", "Poslan je ACK", "Poslan je ACK"},
    {"Croatian small letters", "\xE8\xE6\xF0\x9A\x9E", "čćđšž"},
    {"Croatian capital letters", "\xC8\xC6\xD0\x8A\x8E", "ČĆĐŠŽ"},
    {"a log line of the driver",
     "Poslano je: Bu\xF0"
     "enje za 101 u 06:30",
     "Poslano je: Buđenje za 101 u 06:30"},
    {"euro sign and Croatian quotes", "\x80 \x84x\x93", "€ „x“"},
    {"no-break space and degree sign", "\xA0\xB0", "\u00A0°"},
    {"the five undefined bytes",
     "a\x81"
     "b\x83"
     "c\x88"
     "d\x90"
     "e\x98",
     "a\uFFFDb\uFFFDc\uFFFDd\uFFFDe\uFFFD"},
    {"undefined byte at the end", "ok\x98", "ok\uFFFD"},
};

// GoogleTest finds this by its argument's type and prints the row's name in failures instead of
// its raw bytes.
void PrintTo(const Cp1250Case& c, std::ostream* os) {
  *os << c.name;
}

class Cp1250Test : public testing::TestWithParam<Cp1250Case> {};

TEST_P(Cp1250Test, Cp1250ToUtf8_Text_GivesItsUtf8) {
  EXPECT_EQ(Cp1250ToUtf8(GetParam().windows1250), GetParam().utf8);
}

INSTANTIATE_TEST_SUITE_P(Texts, Cp1250Test, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Cp1250Case>& info) {
                           std::string name;
                           // Test names may hold letters, digits and underscores, so "plain ASCII"
                           // becomes "plain_ASCII". The cast matters because isalnum is undefined
                           // for negative values.
                           for (const char c : std::string_view(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

TEST(Cp1250, Cp1250ToUtf8_LongText_ConvertsEveryByte) {
  // Longer than any buffer iconv gets in one go, with a letter on each side.
  std::string in;
  std::string expected;
  // Gives 10000 bytes in and 15000 out, as š takes two bytes in UTF-8.
  for (int i = 0; i < 5000; ++i) {
    in += "\x9A-";
    expected += "š-";
  }
  EXPECT_EQ(Cp1250ToUtf8(in), expected);
}

}  // namespace
}  // namespace pbx::host
