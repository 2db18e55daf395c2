// SPDX-License-Identifier: Apache-2.0
#include "host/cli/report.h"

#include <gtest/gtest.h>

#include <sstream>

namespace pbx::host {
namespace {

// Two rows chosen to differ in what they leave out: the first has every value and a charge, the
// second has null date, start and duration, an empty called number and no charge. Its three copies
// feed the "sent more than once" count. The tests below match this data character for character,
// so a change here breaks their expected texts.
std::vector<StoredCall> TwoCalls() {
  return {
      {1,
       "2024-03-10T12:00:05",
       {"2024-03-10T00:00:00", "2024-03-10T11:58:00", 125, "101", 3, "4812345"},
       1,
       Charge{319, "EUR", "2024-03", "prefix 48"}},
      {2,
       "2024-03-10T12:00:06",
       {std::nullopt, std::nullopt, std::nullopt, "102", 0, ""},
       3,
       std::nullopt},
  };
}

std::string Print(CallFormat format) {
  std::ostringstream out;
  PrintCalls(out, TwoCalls(), format);
  return out.str();
}

TEST(Report, PrintCalls_Csv_HasAHeaderAndEmptyFieldsForNull) {
  // A missing charge still leaves its four fields empty, so both rows keep the header's 13 fields.
  // A null and an empty string look the same here, while zero pulses print as 0.
  EXPECT_EQ(Print(CallFormat::kCsv),
            "id,received_at,call_date,start,duration_s,extension,meter_pulses,called_number,"
            "copies,charge,currency,tariff_version,charge_rule\n"
            "1,2024-03-10T12:00:05,2024-03-10T00:00:00,2024-03-10T11:58:00,125,101,3,4812345,1,"
            "3.19,EUR,2024-03,prefix 48\n"
            "2,2024-03-10T12:00:06,,,,102,0,,3,,,,\n");
}

TEST(Report, PrintCalls_Json_GivesNullForInvalidValues) {
  // Unlike CSV, JSON keeps null apart from the empty called number, which stays "". The amount
  // stays in whole cents (319), and an absent charge is a single null, not an object of nulls.
  EXPECT_EQ(
      Print(CallFormat::kJson),
      "[\n"
      "  {\"id\": 1, \"received_at\": \"2024-03-10T12:00:05\", \"call_date\": "
      "\"2024-03-10T00:00:00\", \"start\": \"2024-03-10T11:58:00\", \"duration_s\": 125, "
      "\"extension\": \"101\", \"meter_pulses\": 3, \"called_number\": \"4812345\", "
      "\"copies\": 1, \"charge\": {\"cents\": 319, \"currency\": \"EUR\", \"tariff_version\": "
      "\"2024-03\", \"rule\": \"prefix 48\"}},\n"
      "  {\"id\": 2, \"received_at\": \"2024-03-10T12:00:06\", \"call_date\": null, "
      "\"start\": null, \"duration_s\": null, \"extension\": \"102\", \"meter_pulses\": 0, "
      "\"called_number\": \"\", \"copies\": 3, \"charge\": null}\n"
      "]\n");
}

TEST(Report, PrintCalls_Table_ShowsDurationAsHoursMinutesSeconds) {
  const std::string table = Print(CallFormat::kTable);
  // 125 seconds is 2 * 60 + 5, hence 0:02:05.
  EXPECT_NE(table.find("2024-03-10T11:58:00  101        4812345  0:02:05   3"), std::string::npos)
      << table;
  EXPECT_NE(table.find("2 calls, 1 of them sent more than once, billed once\ntotal 3.19 EUR\n"),
            std::string::npos)
      << table;
}

TEST(Report, PrintCalls_Table_ShowsTheChargeAndCountsTheUnrated) {
  std::vector<StoredCall> calls = TwoCalls();
  // A charge without an amount is not the same as no charge: it still carries its rule, which the
  // table shows in brackets as the reason, and it adds nothing to the total.
  calls[1].charge = Charge{std::nullopt, "EUR", "2024-03", "no rule"};
  std::ostringstream out;
  PrintCalls(out, calls, CallFormat::kTable);
  EXPECT_NE(out.str().find("3.19 EUR"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("not rated (no rule)"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("total 3.19 EUR\n1 call not rated\n"), std::string::npos) << out.str();
}

// A year of calls is printed as it is read: the columns are as wide as the first rows
// need, and a longer cell further down is printed whole, never cut.
TEST(Report, PrintCalls_Table_ManyRows_WidthsFromTheFirstRowsAndNoCellCut) {
  std::vector<StoredCall> calls;
  for (std::int64_t id = 1; id <= 1500; ++id)
    calls.push_back({id,
                     "2024-03-10T12:00:05",
                     {"2024-03-10T00:00:00", "2024-03-10T11:58:00", 60, "101", 1, "4812"},
                     1,
                     Charge{10, "EUR", "2024-03", "local"}});
  // Only the last of the 1500 rows gets the long number, far below the rows that set the widths.
  calls.back().call.calledNumber = "004930123456789012345";
  std::ostringstream out;
  PrintCalls(out, calls, CallFormat::kTable);
  const std::string table = out.str();
  const std::string header = table.substr(0, table.find('\n'));
  const std::size_t firstRow = table.find('\n') + 1;
  const std::string row = table.substr(firstRow, table.find('\n', firstRow) - firstRow);
  // Equal offsets mean that the heading and the first row's 60 seconds start in the same column.
  EXPECT_EQ(header.find("duration"), row.find("0:01:00")) << table.substr(0, 300);
  EXPECT_NE(table.find("101        004930123456789012345  0:01:00"), std::string::npos);
  // 1500 calls at 10 cents make 15000 cents, so 150.00; the total covers rows printed long before
  // the end.
  EXPECT_NE(table.find("1500 calls\ntotal 150.00 EUR\n"), std::string::npos);
}

TEST(Report, Escapes_SpecialCharacters_AreQuoted) {
  EXPECT_EQ(JsonString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
  EXPECT_EQ(CsvField("plain"), "plain");
  EXPECT_EQ(CsvField("a,b"), "\"a,b\"");
  EXPECT_EQ(CsvField("say \"hi\""), "\"say \"\"hi\"\"\"");
  // Cells a spreadsheet would take for a formula.
  const std::pair<const char*, const char*> formulas[] = {
      {"=<>:;000", "'=<>:;000"}, {"+385", "'+385"},     {"-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)"}, {"=1,2", "\"'=1,2\""}, {"1=2", "1=2"},
  };
  // The apostrophe goes in before the quoting, so =1,2 becomes '=1,2 and is then quoted for its
  // comma. Only a leading character counts: 1=2 stays as it is.
  for (const auto& [text, cell] : formulas)
    EXPECT_EQ(CsvField(text), cell) << text;
  // 4500 seconds is 3600 + 15 * 60; the hours are not padded.
  EXPECT_EQ(DurationText(4500), "1:15:00");
  EXPECT_EQ(DurationText(std::nullopt), "-");
}

}  // namespace
}  // namespace pbx::host
