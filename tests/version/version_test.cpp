// SPDX-License-Identifier: Apache-2.0
#include "pbxdriver/pbxdriver_version.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

extern "C" const char* PbxVersionStringInC(void);
extern "C" long PbxVersionHexInC(void);

namespace {

TEST(VersionHeader, PartsAndText_AreTheProjectVersion) {
  EXPECT_EQ(PBXDRIVER_VERSION_MAJOR, PBX_PROJECT_VERSION_MAJOR);
  EXPECT_EQ(PBXDRIVER_VERSION_MINOR, PBX_PROJECT_VERSION_MINOR);
  EXPECT_EQ(PBXDRIVER_VERSION_PATCH, PBX_PROJECT_VERSION_PATCH);
  EXPECT_STREQ(PBXDRIVER_VERSION_STRING, PBX_PROJECT_VERSION);
  EXPECT_STREQ(PbxVersionStringInC(), PBX_PROJECT_VERSION);
}

// The number read back byte by byte gives the text: a shift or a part swapped
// in the macro shows here.
TEST(VersionHeader, Hex_HoldsOneBytePerPartInOrder) {
  const long hex = PBXDRIVER_VERSION_HEX;
  char text[32];
  std::snprintf(text, sizeof text, "%ld.%ld.%ld", (hex >> 16) & 0xFF, (hex >> 8) & 0xFF,
                hex & 0xFF);
  EXPECT_EQ(std::string(text), PBXDRIVER_VERSION_STRING);
  EXPECT_EQ(hex >> 24, 0);
  EXPECT_EQ(PbxVersionHexInC(), hex);
  EXPECT_EQ(PBXDRIVER_VERSION_ENCODE(1, 2, 3), 0x010203);
}

struct Older {
  int older[3];
  int newer[3];
};

// Each pair differs in one part only, its largest value against the next step
// of the part above, so a carry between parts would reverse the order.
TEST(VersionHeader, Encode_OrdersVersionsAsTheyAreOrdered) {
  const Older cases[] = {
      {{0, 1, 255}, {0, 2, 0}},
      {{0, 255, 255}, {1, 0, 0}},
      {{0, 2, 0}, {0, 2, 1}},
      {{1, 9, 9}, {2, 0, 0}},
  };
  for (const Older& c : cases) {
    SCOPED_TRACE(std::to_string(c.older[0]) + "." + std::to_string(c.older[1]) + "." +
                 std::to_string(c.older[2]));
    EXPECT_LT(PBXDRIVER_VERSION_ENCODE(c.older[0], c.older[1], c.older[2]),
              PBXDRIVER_VERSION_ENCODE(c.newer[0], c.newer[1], c.newer[2]));
  }
}

struct Check {
  int major;
  int minor;
  int patch;
  bool met;
};

TEST(VersionHeader, Check_IsMetByThisVersionAndOlderOnly) {
  const int m = PBXDRIVER_VERSION_MAJOR;
  const int n = PBXDRIVER_VERSION_MINOR;
  const int p = PBXDRIVER_VERSION_PATCH;
  const Check cases[] = {
      {m, n, p, true},      {0, 0, 0, true},      {m, n, p + 1, false},
      {m, n + 1, 0, false}, {m + 1, 0, 0, false},
  };
  for (const Check& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." +
                 std::to_string(c.patch));
    EXPECT_EQ(PBXDRIVER_VERSION_CHECK(c.major, c.minor, c.patch) != 0, c.met);
  }
}

}  // namespace
