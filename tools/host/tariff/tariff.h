// SPDX-License-Identifier: Apache-2.0
// Call charges: the hotel's tariff and the rating of one call record.
//
// A tariff is a small text file (by default /etc/pbxhost/tariffs.conf), one setting
// a line, '#' starts a comment:
//
//   version 2024-03            # required; kept with every charge
//   currency EUR               # required; three capital letters
//   surcharge 10%              # the hotel's mark-up, 0 to 1000 %, default 0
//   pulse 0.12                 # either: a price per meter pulse
//   prefix 112 free            # or: rules by dialled prefix, the longest wins
//   prefix 00 setup 0.50 minute 1.20
//   prefix 01 setup 0.10 first 60 0.30 second 0.005
//   prefix * minute 0.40       # '*' matches every number no other rule does
//
// `minute P` charges P per started minute; `first S B second P` charges B for the
// first S seconds (or part of them) and P for each second after. A call of zero
// seconds was never connected and costs nothing, setup fee included.
//
// Prices have at most four decimals and are kept in ten-thousandths of the
// currency unit, so no rating rounds before the end: the total with the surcharge
// is rounded once, to the cent, half up.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pbx::host {

inline constexpr const char* kDefaultTariffPath = "/etc/pbxhost/tariffs.conf";

// Ten-thousandths of the currency unit.
using Price = std::int64_t;

struct PrefixRule {
  std::string prefix;  // digits; empty: every number ('*')
  bool free = false;
  Price setup = 0;
  std::optional<Price> perMinute;  // per started minute
  std::int64_t firstSeconds = 0;   // the first block, charged as a whole
  Price firstPrice = 0;
  std::optional<Price> perSecond;  // each second after the first block
};

struct Tariff {
  std::string version;
  std::string currency;
  std::int64_t surchargeHundredths = 0;  // of a percent: 1050 is 10.5 %
  std::optional<Price> pulsePrice;
  std::vector<PrefixRule> rules;
};

// What a call costs, as stored with its record. No cents: the tariff could not rate
// the call, and rule says why ("no rule", "no duration", "pulses out of range").
struct Charge {
  std::optional<std::int64_t> cents;
  std::string currency;
  std::string tariffVersion;
  std::string rule;  // "pulses", "prefix 00", "prefix *"
};

// "FILE:LINE: what is wrong".
class TariffError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// origin names the text in the messages (the file's path).
Tariff ParseTariff(std::string_view text, std::string_view origin);
Tariff LoadTariff(const std::string& path);
// Writes the text beside the file and renames it over, so a reader never sees half
// of it; throws std::runtime_error.
void SaveTariffText(const std::string& path, const std::string& text);

// The charge of a call; without cents when the tariff cannot rate it: no rule for
// the number, no duration to rate by, or meter pulses out of their range 0 to 65535.
Charge Rate(const Tariff& tariff, const std::optional<std::int64_t>& durationSeconds,
            std::int64_t meterPulses, std::string_view calledNumber);

// "12.34", "-" for none.
std::string MoneyText(std::int64_t cents);

}  // namespace pbx::host
