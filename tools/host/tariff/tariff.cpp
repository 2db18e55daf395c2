// SPDX-License-Identifier: Apache-2.0
#include "host/tariff/tariff.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace pbx::host {

namespace {

// Large enough for any hotel, small enough that the longest duration the exchange
// can report (255:255:255) at the highest price and surcharge stays far inside 64 bits.
constexpr Price kMaxPrice = 1000 * 10000;
constexpr std::int64_t kMaxSurchargeHundredths = 1000 * 100;
constexpr std::int64_t kMaxFirstSeconds = 86400;
constexpr std::int64_t kMaxPulses = 65535;

bool Digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A non-negative decimal with at most `decimals` places, scaled by 10^decimals.
std::optional<std::int64_t> ParseDecimal(std::string_view text, int decimals, std::int64_t max) {
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view part = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  if (!Digits(whole) || whole.size() > 9 || (dot != std::string_view::npos && !Digits(part)) ||
      part.size() > static_cast<std::size_t>(decimals))
    return std::nullopt;
  std::int64_t value = 0;
  for (const char c : whole)
    value = value * 10 + (c - '0');
  for (int i = 0; i < decimals; ++i)
    value = value * 10 + (static_cast<std::size_t>(i) < part.size() ? part[i] - '0' : 0);
  if (value > max) return std::nullopt;
  return value;
}

class Parser {
 public:
  explicit Parser(std::string_view origin) : origin_(origin) {}

  [[noreturn]] void Fail(const std::string& what) const {
    throw TariffError(std::string(origin_) + ":" + std::to_string(line_) + ": " + what);
  }

  Price PriceAt(const std::vector<std::string>& words, std::size_t i) const {
    if (i >= words.size()) Fail("a price is missing after '" + words[i - 1] + "'");
    const auto price = ParseDecimal(words[i], 4, kMaxPrice);
    if (!price) Fail("price must be 0 to 1000 with at most four decimals, not '" + words[i] + "'");
    return *price;
  }

  PrefixRule Rule(const std::vector<std::string>& words) const {
    if (words.size() < 3) Fail("a prefix rule needs a prefix and 'free', 'minute' or 'first'");
    PrefixRule rule;
    if (words[1] != "*") {
      if (!Digits(words[1]) || words[1].size() > 20)
        Fail("prefix must be 1 to 20 digits or '*', not '" + words[1] + "'");
      rule.prefix = words[1];
    }
    if (words[2] == "free") {
      if (words.size() > 3) Fail("a free prefix takes nothing after 'free'");
      rule.free = true;
      return rule;
    }
    std::size_t i = 2;
    if (words[i] == "setup") {
      rule.setup = PriceAt(words, i + 1);
      i += 2;
    }
    if (i < words.size() && words[i] == "minute") {
      rule.perMinute = PriceAt(words, i + 1);
      i += 2;
    } else if (i < words.size() && words[i] == "first") {
      if (i + 1 >= words.size() || !Digits(words[i + 1]) || words[i + 1].size() > 5 ||
          std::stoll(words[i + 1]) < 1 || std::stoll(words[i + 1]) > kMaxFirstSeconds)
        Fail("'first' takes the seconds of the first block, 1 to 86400");
      rule.firstSeconds = std::stoll(words[i + 1]);
      rule.firstPrice = PriceAt(words, i + 2);
      if (i + 3 >= words.size() || words[i + 3] != "second")
        Fail("'first SECONDS PRICE' is followed by 'second PRICE'");
      rule.perSecond = PriceAt(words, i + 4);
      i += 5;
    } else {
      Fail("a prefix rule charges by 'minute PRICE' or 'first SECONDS PRICE second PRICE'");
    }
    if (i < words.size()) Fail("unexpected '" + words[i] + "' at the end of the rule");
    return rule;
  }

  Tariff Parse(std::string_view text) {
    Tariff tariff;
    std::istringstream in{std::string(text)};
    std::string raw;
    while (std::getline(in, raw)) {
      ++line_;
      if (const std::vector<std::string> words = Words(raw); !words.empty()) Take(tariff, words);
    }
    ++line_;
    Complete(tariff);
    return tariff;
  }

 private:
  // A line's words, its comment (from '#') left out.
  static std::vector<std::string> Words(std::string raw) {
    if (const std::size_t hash = raw.find('#'); hash != std::string::npos) raw.erase(hash);
    std::istringstream split(raw);
    std::vector<std::string> words;
    for (std::string w; split >> w;)
      words.push_back(w);
    return words;
  }

  // One setting: a key and its values.
  void Take(Tariff& tariff, const std::vector<std::string>& words) {
    const std::string& key = words[0];
    const auto single = [&]() -> const std::string& {
      if (words.size() != 2) Fail("'" + key + "' takes one value");
      return words[1];
    };
    if (key == "version") {
      if (!tariff.version.empty()) Fail("the version is given twice");
      const std::string& v = single();
      if (v.size() > 32 ||
          !std::all_of(v.begin(), v.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
        Fail("version must be 1 to 32 printable characters without spaces");
      tariff.version = v;
    } else if (key == "currency") {
      if (!tariff.currency.empty()) Fail("the currency is given twice");
      const std::string& c = single();
      if (c.size() != 3 ||
          !std::all_of(c.begin(), c.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }))
        Fail("currency must be three capital letters such as EUR, not '" + c + "'");
      tariff.currency = c;
    } else if (key == "surcharge") {
      if (surchargeSeen_) Fail("the surcharge is given twice");
      surchargeSeen_ = true;
      std::string s = single();
      if (!s.empty() && s.back() == '%') s.pop_back();
      const auto value = ParseDecimal(s, 2, kMaxSurchargeHundredths);
      if (!value) Fail("surcharge must be 0 to 1000 percent, not '" + words[1] + "'");
      tariff.surchargeHundredths = *value;
    } else if (key == "pulse") {
      if (tariff.pulsePrice) Fail("the pulse price is given twice");
      single();
      tariff.pulsePrice = PriceAt(words, 1);
    } else if (key == "prefix") {
      PrefixRule rule = Rule(words);
      for (const PrefixRule& other : tariff.rules)
        if (other.prefix == rule.prefix) Fail("prefix '" + words[1] + "' is given twice");
      tariff.rules.push_back(std::move(rule));
    } else {
      Fail("unknown setting '" + key + "' (version, currency, surcharge, pulse or prefix)");
    }
  }

  // What a whole tariff needs, checked once the file is read.
  void Complete(const Tariff& tariff) {
    if (tariff.version.empty()) Fail("the tariff has no 'version'");
    if (tariff.currency.empty()) Fail("the tariff has no 'currency'");
    if (tariff.pulsePrice && !tariff.rules.empty())
      Fail("give either a pulse price or prefix rules, not both");
    if (!tariff.pulsePrice && tariff.rules.empty())
      Fail("the tariff has neither a pulse price nor prefix rules");
  }

  std::string_view origin_;
  int line_ = 0;
  bool surchargeSeen_ = false;
};

const PrefixRule* LongestMatch(const std::vector<PrefixRule>& rules, std::string_view number) {
  const PrefixRule* best = nullptr;
  for (const PrefixRule& rule : rules) {
    if (number.substr(0, rule.prefix.size()) != rule.prefix) continue;
    if (best == nullptr || rule.prefix.size() > best->prefix.size()) best = &rule;
  }
  return best;
}

}  // namespace

Tariff ParseTariff(std::string_view text, std::string_view origin) {
  return Parser(origin).Parse(text);
}

Tariff LoadTariff(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw TariffError(path + ": cannot read the tariff file");
  std::ostringstream text;
  text << file.rdbuf();
  return ParseTariff(text.str(), path);
}

Charge Rate(const Tariff& tariff, const std::optional<std::int64_t>& durationSeconds,
            std::int64_t meterPulses, std::string_view calledNumber) {
  Charge charge{std::nullopt, tariff.currency, tariff.version, ""};
  Price raw = 0;
  if (tariff.pulsePrice) {
    charge.rule = "pulses";
    if (meterPulses < 0 || meterPulses > kMaxPulses) {
      charge.rule = "pulses out of range";
      return charge;
    }
    raw = meterPulses * *tariff.pulsePrice;
  } else {
    const PrefixRule* rule = LongestMatch(tariff.rules, calledNumber);
    if (rule == nullptr) {
      charge.rule = "no rule";
      return charge;
    }
    if (!durationSeconds || *durationSeconds < 0) {
      charge.rule = "no duration";
      return charge;
    }
    charge.rule = "prefix " + (rule->prefix.empty() ? std::string("*") : rule->prefix);
    const std::int64_t seconds = *durationSeconds;
    if (!rule->free && seconds > 0) {
      raw = rule->setup;
      if (rule->perMinute) {
        raw += (seconds + 59) / 60 * *rule->perMinute;
      } else {
        raw += rule->firstPrice + std::max<std::int64_t>(0, seconds - rule->firstSeconds) *
                                      rule->perSecond.value_or(0);
      }
    }
  }
  // raw is in ten-thousandths, the surcharge in hundredths of a percent: the total
  // is raw * (10000 + s) / 10000 ten-thousandths, that is / 1000000 cents.
  const std::int64_t scaled = raw * (10000 + tariff.surchargeHundredths);
  charge.cents = (scaled + 500000) / 1000000;
  return charge;
}

std::string MoneyText(std::int64_t cents) {
  const std::int64_t units = cents / 100;
  const std::int64_t rest = cents % 100;
  return std::to_string(units) + "." + (rest < 10 ? "0" : "") + std::to_string(rest);
}

void SaveTariffText(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  {
    std::ofstream file(temporary, std::ios::trunc | std::ios::binary);
    if (!file || !(file << text).flush())
      throw std::runtime_error(temporary + ": cannot write the tariff file");
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0)
    throw std::runtime_error(path + ": cannot replace the tariff file");
}

}  // namespace pbx::host
