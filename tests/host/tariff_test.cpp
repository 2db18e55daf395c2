// SPDX-License-Identifier: Apache-2.0
#include "host/tariff/tariff.h"

#include <gtest/gtest.h>

namespace pbx::host {
namespace {

constexpr const char* kPrefixes = R"(# a hotel's tariff
version 2024-03
currency EUR
surcharge 10%
prefix 112 free        # emergency
prefix 2 free          # internal
prefix 0 setup 0.10 minute 0.20
prefix 00 setup 0.50 minute 1.20
prefix 001 first 60 0.30 second 0.005
)";

constexpr const char* kPlainSeconds =
    "version S\ncurrency EUR\nprefix 9 first 60 0.30 second 0.005\n";
constexpr const char* kPulses = "version P1\ncurrency HRK\npulse 0.0125\n";
constexpr const char* kCatchAll =
    "version C\ncurrency EUR\nprefix * minute 0.40\nprefix 00 minute 1\n";
constexpr const char* kDearest =
    "version D\ncurrency EUR\nsurcharge 1000\nprefix * first 1 0 second 1000\n";

struct RateCase {
  const char* name;
  const char* tariff;
  std::optional<std::int64_t> seconds;
  std::int64_t pulses;
  const char* number;
  std::optional<std::int64_t> cents;  // nullopt: not rated, rule says why
  const char* rule;
};
// The case's name, not its bytes, in test names and failures.
void PrintTo(const RateCase& c, std::ostream* out) {
  *out << c.name;
}

class Rating : public testing::TestWithParam<RateCase> {};

TEST_P(Rating, ChargesTheLongestPrefixRoundedHalfUpToTheCent) {
  const RateCase& c = GetParam();
  const Tariff tariff = ParseTariff(c.tariff, "t.conf");
  const Charge charge = Rate(tariff, c.seconds, c.pulses, c.number);
  EXPECT_EQ(charge.cents, c.cents);
  EXPECT_EQ(charge.rule, c.rule);
  EXPECT_EQ(charge.tariffVersion, tariff.version);
  EXPECT_EQ(charge.currency, tariff.currency);
}

// The prefix tariff's surcharge is 10 %: the cents are (raw * 1.1) rounded.
INSTANTIATE_TEST_SUITE_P(
    Tariffs, Rating,
    testing::Values(
        // 0.50 + 2 started minutes x 1.20 = 2.90, +10 % = 3.19
        RateCase{"overlap_00_beats_0", kPrefixes, 61, 0, "0038512345", 319, "prefix 00"},
        // 0.30 + 4440 s x 0.005 = 22.50, +10 % = 24.75
        RateCase{"overlap_001_beats_00", kPrefixes, 4500, 0, "0012125551234", 2475, "prefix 001"},
        RateCase{"exact_minute_is_one_minute", kPrefixes, 60, 0, "014812345", 33, "prefix 0"},
        // 0.50 + 75 x 1.20 = 90.50, +10 % = 99.55
        RateCase{"seventy_five_minutes", kPrefixes, 75 * 60, 0, "0044207", 9955, "prefix 00"},
        RateCase{"zero_duration_costs_nothing", kPrefixes, 0, 0, "0038512345", 0, "prefix 00"},
        RateCase{"emergency_is_free", kPrefixes, 300, 7, "112", 0, "prefix 112"},
        RateCase{"internal_is_free", kPrefixes, 300, 0, "215", 0, "prefix 2"},
        RateCase{"number_without_rule", kPrefixes, 60, 0, "981234", std::nullopt, "no rule"},
        RateCase{"empty_number_without_rule", kPrefixes, 60, 0, "", std::nullopt, "no rule"},
        RateCase{"no_duration", kPrefixes, std::nullopt, 0, "0038512345", std::nullopt,
                 "no duration"},
        RateCase{"inside_the_first_block", kPlainSeconds, 1, 0, "91", 30, "prefix 9"},
        // 0.30 + 1 s x 0.005 = 0.305: half a cent rounds up
        RateCase{"half_a_cent_rounds_up", kPlainSeconds, 61, 0, "91", 31, "prefix 9"},
        // 0.30 + 2 s x 0.005 = 0.31 exactly
        RateCase{"whole_cents_stay", kPlainSeconds, 62, 0, "91", 31, "prefix 9"},
        RateCase{"catch_all_takes_the_rest", kCatchAll, 121, 0, "4812345", 120, "prefix *"},
        RateCase{"catch_all_loses_to_a_prefix", kCatchAll, 1, 0, "0049", 100, "prefix 00"},
        RateCase{"pulses_zero", kPulses, 60, 0, "0038512345", 0, "pulses"},
        // 2 x 0.0125 = 0.025: rounds up to 0.03
        RateCase{"pulses_half_a_cent", kPulses, 60, 2, "", 3, "pulses"},
        // 65535 x 0.0125 = 819.1875
        RateCase{"pulses_65535", kPulses, std::nullopt, 65535, "981234", 81919, "pulses"},
        RateCase{"pulses_above_the_range", kPulses, 60, 65536, "1", std::nullopt,
                 "pulses out of range"},
        RateCase{"pulses_negative", kPulses, 60, -1, "1", std::nullopt, "pulses out of range"},
        // The longest duration the exchange can report at the highest price and
        // surcharge: 933554 s x 1000 x 11, no overflow.
        RateCase{"longest_call_dearest_tariff", kDearest, 255 * 3600 + 255 * 60 + 255, 0, "1",
                 933554LL * 1000 * 11 * 100, "prefix *"}),
    [](const testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

struct ParseErrorCase {
  const char* name;
  const char* text;
  const char* message;
};
void PrintTo(const ParseErrorCase& c, std::ostream* out) {
  *out << c.name;
}

class TariffErrors : public testing::TestWithParam<ParseErrorCase> {};

TEST_P(TariffErrors, NameTheLineAndTheProblem) {
  try {
    ParseTariff(GetParam().text, "t.conf");
    FAIL() << "accepted";
  } catch (const TariffError& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tariffs, TariffErrors,
    testing::Values(
        ParseErrorCase{"no_version", "currency EUR\npulse 1\n",
                       "t.conf:3: the tariff has no 'version'"},
        ParseErrorCase{"no_currency", "version 1\npulse 1\n",
                       "t.conf:3: the tariff has no 'currency'"},
        ParseErrorCase{"lower_case_currency", "version 1\ncurrency eur\n",
                       "t.conf:2: currency must be three capital letters such as EUR, not 'eur'"},
        ParseErrorCase{"both_kinds", "version 1\ncurrency EUR\npulse 1\nprefix 0 minute 1\n",
                       "t.conf:5: give either a pulse price or prefix rules, not both"},
        ParseErrorCase{"no_prices", "version 1\ncurrency EUR\n",
                       "t.conf:3: the tariff has neither a pulse price nor prefix rules"},
        ParseErrorCase{"five_decimals", "version 1\ncurrency EUR\npulse 0.00001\n",
                       "t.conf:3: price must be 0 to 1000 with at most four decimals, not "
                       "'0.00001'"},
        ParseErrorCase{"negative_price", "version 1\ncurrency EUR\nprefix 0 minute -1\n",
                       "t.conf:3: price must be 0 to 1000 with at most four decimals, not '-1'"},
        ParseErrorCase{"price_too_high", "version 1\ncurrency EUR\npulse 1000.0001\n",
                       "t.conf:3: price must be 0 to 1000 with at most four decimals, not "
                       "'1000.0001'"},
        ParseErrorCase{"duplicate_prefix",
                       "version 1\ncurrency EUR\nprefix 0 minute 1\nprefix 0 free\n",
                       "t.conf:4: prefix '0' is given twice"},
        ParseErrorCase{"letters_in_prefix", "version 1\ncurrency EUR\nprefix 0a free\n",
                       "t.conf:3: prefix must be 1 to 20 digits or '*', not '0a'"},
        ParseErrorCase{"seconds_without_block",
                       "version 1\ncurrency EUR\nprefix 0 first 0 1 second 1\n",
                       "t.conf:3: 'first' takes the seconds of the first block, 1 to 86400"},
        ParseErrorCase{"block_without_seconds", "version 1\ncurrency EUR\nprefix 0 first 60 1\n",
                       "t.conf:3: 'first SECONDS PRICE' is followed by 'second PRICE'"},
        ParseErrorCase{"trailing_word", "version 1\ncurrency EUR\nprefix 0 minute 1 extra\n",
                       "t.conf:3: unexpected 'extra' at the end of the rule"},
        ParseErrorCase{"surcharge_too_high", "version 1\ncurrency EUR\nsurcharge 1000.01%\n",
                       "t.conf:3: surcharge must be 0 to 1000 percent, not '1000.01%'"},
        ParseErrorCase{"unknown_key", "version 1\ncurrency EUR\nvat 25\n",
                       "t.conf:3: unknown setting 'vat' (version, currency, surcharge, pulse or "
                       "prefix)"}),
    [](const testing::TestParamInfo<ParseErrorCase>& info) {
      return std::string(info.param.name);
    });

TEST(Tariff, ParsesSurchargeDecimalsAndComments) {
  const Tariff t =
      ParseTariff("version v2 # the new one\ncurrency EUR\nsurcharge 12.5%\npulse 1\n", "t.conf");
  EXPECT_EQ(t.version, "v2");
  EXPECT_EQ(t.surchargeHundredths, 1250);
  EXPECT_EQ(t.pulsePrice, 10000);
}

TEST(Tariff, LoadNamesAMissingFile) {
  EXPECT_THROW(LoadTariff("/nonexistent/tariffs.conf"), TariffError);
}

TEST(Tariff, MoneyTextHasTwoDecimals) {
  EXPECT_EQ(MoneyText(0), "0.00");
  EXPECT_EQ(MoneyText(5), "0.05");
  EXPECT_EQ(MoneyText(319), "3.19");
  EXPECT_EQ(MoneyText(100000), "1000.00");
}

}  // namespace
}  // namespace pbx::host
