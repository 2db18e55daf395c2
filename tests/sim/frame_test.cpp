// SPDX-License-Identifier: Apache-2.0
#include "frame/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pbxsim {
namespace {

using ::testing::ElementsAreArray;

using Bytes = std::vector<uint8_t>;

Bytes Preamble() {
  return Bytes(7, 0xED);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::vector<ParseEvent> FeedAll(FrameParser& parser, const Bytes& bytes) {
  std::vector<ParseEvent> events;
  for (uint8_t byte : bytes) {
    if (auto event = parser.Feed(byte)) events.push_back(std::move(*event));
  }
  return events;
}

struct FrameVector {
  uint8_t type;
  Bytes data;
  Bytes wire;
};

const FrameVector kVectors[] = {
    {0xE5, {}, Concat({Preamble(), {0x12, 0x04, 0x00, 0xFB, 0xFF, 0x01, 0x01, 0xE5, 0xE5}})},
    {0x2B,
     {0x10, 0x1F, 0xFF},
     Concat(
         {Preamble(), {0x12, 0x07, 0x00, 0xF8, 0xFF, 0x01, 0x01, 0x2B, 0x10, 0x1F, 0xFF, 0x59}})},
    {0xD6, {}, Concat({Preamble(), {0x12, 0x04, 0x00, 0xFB, 0xFF, 0x01, 0x01, 0xD6, 0xD6}})},
};

TEST(SimFrame, BuildFrame_KnownPackets_GiveKnownBytes) {
  for (const FrameVector& vector : kVectors) {
    EXPECT_THAT(BuildFrame(vector.type, vector.data), ElementsAreArray(vector.wire))
        << "type " << int{vector.type};
  }
}

TEST(SimFrame, Parser_KnownBytesInOnePiece_GiveThePacketBack) {
  FrameParser parser;
  for (const FrameVector& vector : kVectors) {
    const std::vector<ParseEvent> events = FeedAll(parser, vector.wire);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, ParseEvent::Kind::kFrame);
    EXPECT_EQ(events[0].frame.type, vector.type);
    EXPECT_THAT(events[0].frame.data, ElementsAreArray(vector.data));
    EXPECT_THAT(events[0].raw, ElementsAreArray(vector.wire));
  }
  EXPECT_EQ(parser.garbageBytes(), 0u);
}

TEST(SimFrame, Parser_LongFrame_ChecksumOverLengthBytesToo) {
  const Bytes data(300, 0xAB);
  const Bytes wire = BuildFrame(0x01, data);
  EXPECT_EQ(wire[8], 0x30);  // LM = 304 = 0x0130
  EXPECT_EQ(wire[9], 0x01);
  FrameParser parser;
  const std::vector<ParseEvent> events = FeedAll(parser, wire);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, ParseEvent::Kind::kFrame);
  EXPECT_EQ(events[0].frame.data.size(), 300u);
}

struct BrokenFrame {
  const char* what;
  Bytes wire;
  FrameError error;
};

TEST(SimFrame, Parser_BrokenFrame_RefusedAndNextFrameStillParsed) {
  const Bytes ack = kVectors[0].wire;
  const BrokenFrame cases[] = {
      {"eighth 0xED", Concat({Bytes{0xED}, ack}), FrameError::kStartByte},
      {"start byte", Concat({Preamble(), {0x13}}), FrameError::kStartByte},
      {"LM 3", Concat({Preamble(), {0x12, 0x03, 0x00}}), FrameError::kLength},
      {"LM_NEG", Concat({Preamble(), {0x12, 0x04, 0x00, 0xFB, 0xFE}}),
       FrameError::kLengthComplement},
      {"checksum", Concat({Preamble(), {0x12, 0x04, 0x00, 0xFB, 0xFF, 0x01, 0x01, 0xE5, 0xE6}}),
       FrameError::kChecksum},
      {"block 00 01", Concat({Preamble(), {0x12, 0x04, 0x00, 0xFB, 0xFF, 0x00, 0x01, 0xE5, 0xE4}}),
       FrameError::kBlock},
  };
  for (const BrokenFrame& broken : cases) {
    FrameParser parser;
    const std::vector<ParseEvent> events = FeedAll(parser, Concat({broken.wire, ack}));
    ASSERT_GE(events.size(), 1u) << broken.what;
    EXPECT_EQ(events[0].kind, ParseEvent::Kind::kInvalid) << broken.what;
    EXPECT_EQ(events[0].error, broken.error) << broken.what;
    EXPECT_EQ(events.back().kind, ParseEvent::Kind::kFrame) << broken.what;
    EXPECT_EQ(events.back().frame.type, 0xE5) << broken.what;
  }
}

TEST(SimFrame, Parser_GarbageAroundFrames_SkippedAndCounted) {
  FrameParser parser;
  const Bytes bytes = Concat({{0x41, 0x42, 0xED, 0xED, 0x43}, kVectors[0].wire, {0xEE, 0x44}});
  const std::vector<ParseEvent> events = FeedAll(parser, bytes);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].frame.type, 0xE5);
  EXPECT_EQ(parser.garbageBytes(), 7u);
}

TEST(SimFrame, Parser_LinkStartBytes_RecognisedOnlyWhenComplete) {
  struct Case {
    size_t runOfEE;
    bool recognised;
    uint64_t garbage;
  };
  constexpr Case kCases[] = {{7, true, 0}, {6, false, 7}, {9, true, 2}, {0, false, 1}};
  for (const Case& c : kCases) {
    FrameParser parser;
    Bytes bytes(c.runOfEE, 0xEE);
    bytes.push_back(0x11);
    const std::vector<ParseEvent> events = FeedAll(parser, bytes);
    EXPECT_EQ(events.size(), c.recognised ? 1u : 0u) << c.runOfEE;
    if (c.recognised) {
      EXPECT_EQ(events[0].kind, ParseEvent::Kind::kLinkStartBytes);
    }
    EXPECT_EQ(parser.garbageBytes(), c.garbage) << c.runOfEE;
  }
}

TEST(SimFrame, PackDigits_Texts_GivePackedField) {
  const std::pair<std::string, Bytes> cases[] = {
      {"", {0xFF, 0xFF, 0xFF}},       {"7", {0x7F, 0xFF, 0xFF}},
      {"101", {0x10, 0x1F, 0xFF}},    {"12345", {0x12, 0x34, 0x5F}},
      {"123456", {0x12, 0x34, 0x56}}, {"1234567", {0x12, 0x34, 0x56}},
  };
  for (const auto& [digits, packed] : cases) {
    Bytes field(3, 0x00);
    PackDigits(digits, field);
    EXPECT_THAT(field, ElementsAreArray(packed)) << digits;
  }
}

TEST(SimFrame, UnpackDigits_Fields_GiveDigitsAndWellFormedness) {
  struct Case {
    Bytes field;
    std::string digits;
    std::optional<std::string> parsed;
  };
  const Case cases[] = {
      {{0x10, 0x1F, 0xFF}, "101", "101"},      {{0x12, 0x34, 0x56}, "123456", "123456"},
      {{0xFF, 0xFF, 0xFF}, "", std::nullopt},  {{0x1A, 0xFF, 0xFF}, "1:", std::nullopt},
      {{0x1F, 0x2F, 0xFF}, "1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnpackDigits(c.field), c.digits);
    EXPECT_EQ(ParseDigitField(c.field), c.parsed) << c.digits;
  }
}

}  // namespace
}  // namespace pbxsim
