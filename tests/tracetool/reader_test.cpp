// SPDX-License-Identifier: Apache-2.0
// Reading a trace line by line: where lines end, what a damaged file does to that, the
// day of each line, and the analysis window that keeps memory bounded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "frame/frame.h"
#include "trace/lib/analysis.h"
#include "trace/lib/line_reader.h"
#include "trace/lib/trace_reader.h"

namespace pbx::test {
namespace {

using pbxtrace::Direction;
using pbxtrace::FormatTraceLine;
using pbxtrace::Packet;

constexpr Direction RX = Direction::kReceived;
constexpr Direction TX = Direction::kTransmitted;

const std::vector<std::uint8_t> kAck = pbxsim::BuildFrame(pbxsim::type::kAck, {});

std::vector<std::uint8_t> Before(std::string_view stray, std::vector<std::uint8_t> frame) {
  std::vector<std::uint8_t> bytes(stray.begin(), stray.end());
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  return bytes;
}

TEST(Reader, LinesEndAtCrLfOnly_AndARawColumnWithCrLfIsOneLine) {
  const std::string ack = FormatTraceLine("12:00:00", RX, kAck);
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::size_t> bytes;  // of each line read; 0 for an unreadable one
    std::vector<std::size_t> numbers;
  };
  const Case cases[] = {
      {"CR LF before the frame",
       FormatTraceLine("12:00:00", RX, Before("\r\nA", kAck)) + ack,
       {19, 16},
       {1, 3}},
      {"two CR LF and the markers in the raw column",
       FormatTraceLine("12:00:00", RX, Before("\r\n HEX: 7 BCD; 1\r\n", kAck)) + ack,
       {34, 16},
       {1, 4}},
      {"a bare CR and a bare LF",
       FormatTraceLine("12:00:00", RX, Before("\r \n", kAck)) + ack,
       {19, 16},
       {1, 2}},
      {"a CR at the very end", ack + "\r", {16, 0}, {1, 2}},
      {"an unreadable line, then pieces",
       "12:00:00 RX: xx\r\na\r\nb\r\n" + ack,
       {0, 0, 0, 16},
       {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::size_t> bytes, numbers;
    for (const auto& line : pbxtrace::ParseTrace(c.text, "20261222-COM1.trace")) {
      bytes.push_back(line.problem.empty() ? line.bytes.size() : 0);
      numbers.push_back(line.number);
    }
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(numbers, c.numbers);
  }
}

TEST(Reader, AnUnreadableLineBeforeManyPieces_IsReadPastInOnePass) {
  // Each piece is tried as the rest of the unreadable line only as far as a line of the
  // driver can reach: 40,000 pieces cost no more than reading them.
  std::string text = "12:00:00 RX: \x01 HEX: ED\r\n";
  for (int i = 0; i < 40'000; ++i)
    text += "\x0A\x0D\x0D\r\n";
  text += FormatTraceLine("12:00:01", TX, kAck);
  const auto lines = pbxtrace::ParseTrace(text, "20261222-COM1.trace");
  ASSERT_EQ(lines.size(), 40'002u);
  EXPECT_EQ(lines.front().problem, "the hex column does not match the line");
  EXPECT_EQ(lines.back().problem, "");
  EXPECT_EQ(lines.back().number, 40'002u);
  EXPECT_EQ(lines.back().bytes.size(), 16u);
}

TEST(Reader, PiecesAcrossTheReadersBlocks_AndAnOverlongOne) {
  // A CR LF split between two blocks of the reader, and a piece longer than any line.
  std::string text;
  for (int i = 0; i < 2621; ++i)
    text += std::string(98, 'x') + "\r\n";
  text += std::string(43, 'x') + "\r\n";  // its CR ends the first block
  ASSERT_EQ(text.find_last_of('\r'), 256u * 1024 - 1);
  text += std::string(pbxtrace::kMaxTraceLine * 3, 'y');
  text += "\r\nend";
  std::istringstream in(text);
  pbxtrace::PieceReader reader(in);
  std::vector<std::pair<std::uint64_t, bool>> pieces;  // length, cut
  for (pbxtrace::Piece p; reader.Next(p);)
    pieces.emplace_back(p.length, p.tooLong());
  using P = std::pair<std::uint64_t, bool>;
  ASSERT_EQ(pieces.size(), 2624u);
  EXPECT_EQ(pieces[2620], (P{98, false}));
  EXPECT_EQ(pieces[2621], (P{43, false}));
  EXPECT_EQ(pieces[2622], (P{pbxtrace::kMaxTraceLine * 3, true}));
  EXPECT_EQ(pieces[2623], (P{3, false}));
  EXPECT_EQ(reader.bytesRead(), text.size());

  const auto lines = pbxtrace::ParseTrace(
      "12:00:00 RX: " + std::string(20'000, 'z') + "\r\n" + FormatTraceLine("12:00:01", RX, kAck),
      "x.trace");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].problem, "a line of 20013 bytes, longer than any the driver writes");
  EXPECT_EQ(lines[0].time, "12:00:00");
  EXPECT_EQ(lines[1].bytes.size(), 16u);
}

TEST(Reader, TheDayMovesOnWhenTheClockGoesBackMoreThanTwoHours) {
  struct Case {
    const char* what;
    std::vector<const char*> times;
    std::vector<int> days;  // of each line, from the file's date
  };
  const Case cases[] = {
      {"over midnight", {"23:59:59", "00:00:00"}, {0, 1}},
      {"the hour twice when summer time ends", {"02:59:59", "02:00:00", "03:00:00"}, {0, 0, 0}},
      {"the clock set back a minute", {"12:01:00", "12:00:00"}, {0, 0}},
      {"day files put together",
       {"08:00:00", "23:00:00", "00:30:00", "22:00:00", "00:10:00"},
       {0, 0, 1, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    for (const char* t : c.times)
      text += FormatTraceLine(t, RX, kAck);
    std::vector<int> days;
    const std::int64_t day0 = *pbxtrace::DayOfFileName("20261025-COM1.trace");
    for (const auto& l : pbxtrace::ParseTrace(text, "20261025-COM1.trace"))
      days.push_back(static_cast<int>(l.when / 86400 - day0));
    EXPECT_EQ(days, c.days);
  }
}

TEST(Analyser, ARequestLongUnanswered_LeavesTheWindowAsUnanswered) {
  pbxtrace::Analyser analyser(10);
  auto packet = [](Direction d, std::uint8_t t) {
    const auto line = pbxtrace::ParseTrace(
        FormatTraceLine("12:00:00", d, pbxsim::BuildFrame(t, {})), "20261222-COM1.trace");
    return pbxtrace::DecodeLine(line.front()).front();
  };
  analyser.Push(packet(TX, pbxsim::type::kCollect));
  std::vector<Packet> out;
  const std::size_t noise = pbxtrace::Analyser::kWindow + 100;
  for (std::size_t i = 0; i < noise; ++i) {
    // Packets that answer no request: the collect's answer could still follow each.
    analyser.Push(packet(TX, pbxsim::type::kAck));
    while (auto p = analyser.Pop())
      out.push_back(std::move(*p));
  }
  // Out before the end: the window holds no more than kWindow packets.
  ASSERT_GE(out.size(), noise + 1 - pbxtrace::Analyser::kWindow);
  EXPECT_EQ(out.front().kind, "collect");
  EXPECT_EQ(out.front().answer, "none");
  EXPECT_THAT(out.front().note, ::testing::HasSubstr("no answer within the 2048 packets"));
  analyser.Finish();
  while (auto p = analyser.Pop())
    out.push_back(std::move(*p));
  EXPECT_EQ(out.size(), noise + 1);
}

}  // namespace
}  // namespace pbx::test
