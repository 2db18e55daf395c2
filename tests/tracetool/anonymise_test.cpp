// SPDX-License-Identifier: Apache-2.0
// An anonymised trace decodes with the same verdicts, and no called number or
// password survives in it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recorded_run.h"
#include "sim/lib/frame.h"
#include "sim/lib/traffic.h"
#include "support/fake_platform.h"
#include "trace/lib/transform.h"

namespace pbx::test {
namespace {

using pbxtrace::Packet;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Number(const Packet& p) {
  for (const auto& f : p.fields)
    if (f.name == "number") return f.value;
  return "";
}

std::vector<Packet> Decode(const std::string& content) {
  std::vector<Packet> packets =
      pbxtrace::DecodeLines(pbxtrace::ParseTrace(content, "20261222-COM1.trace"));
  pbxtrace::Analyse(packets, 10);
  return packets;
}

TEST(Anonymise, EveryVerdictStays_AndNoCalledNumberIsLeft) {
  Scenario s = NoisyTraffic({5, 0.05, 3e-4}, 9, 200, 15);
  // A login that is not masked, as an older trace holds it.
  std::vector<std::uint8_t> secret(10, ' ');
  std::copy_n("SECRET", 6, secret.begin());
  const std::string original =
      RecordRun(s).Traces().front().second +
      pbxtrace::FormatTraceLine("12:30:00", pbxtrace::Direction::kTransmitted,
                                pbxsim::BuildFrame(pbxsim::type::kLogin, secret));
  const std::string copy = pbxtrace::Anonymise(original);
  const std::vector<Packet> before = Decode(original);
  const std::vector<Packet> after = Decode(copy);
  ASSERT_EQ(after.size(), before.size());
  size_t numbers = 0;
  size_t bad = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i].line);
    EXPECT_EQ(after[i].verdict, before[i].verdict);
    EXPECT_EQ(after[i].kind, before[i].kind);
    EXPECT_EQ(after[i].leading, before[i].leading);
    EXPECT_EQ(after[i].answer, before[i].answer);
    bad += pbxtrace::IsBad(before[i].verdict) ? 1 : 0;
    const std::string number = Number(before[i]);
    if (number.size() < 3) continue;
    ++numbers;
    // All but the last two digits blanked; the rest of the record as it was.
    const std::string blanked =
        std::string(number.size() - 2, pbxtrace::kBlankDigit) + number.substr(number.size() - 2);
    EXPECT_EQ(Number(after[i]), blanked);
    EXPECT_EQ(after[i].extension, before[i].extension);
  }
  EXPECT_GT(numbers, 20u);
  EXPECT_GT(bad, 10u);
  const std::string secretHex = "53 45 43 52 45 54";  // SECRET in the hex column
  EXPECT_THAT(original, HasSubstr(secretHex));
  EXPECT_THAT(copy, Not(HasSubstr(secretHex)));
  EXPECT_EQ(after.back().verdict, pbxtrace::Verdict::kWhole);
  // Anonymising twice changes nothing more.
  EXPECT_EQ(pbxtrace::Anonymise(copy), copy);
}

}  // namespace
}  // namespace pbx::test
