// SPDX-License-Identifier: Apache-2.0
#include "host/pms/pms_options.h"

#include <charconv>
#include <map>

namespace pbx::host {
namespace {

// Turns the PMS options of the command line into PmsConfig. AddPmsOptions registers them: plain
// settings are bound straight to their fields, while lists, pairs and rules go through callbacks
// that run the three public parsers. A parser returns no value and fills in the problem text when
// it refuses its input, and Checked turns that into CLI11's validation error. The parsers
// themselves know nothing of CLI11, so they can be called alone. They share Split, Digits and
// Number, which work on views into the caller's text, and the results copy what they keep into
// strings.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t next = text.find(separator, at);
    // The last part runs to the end of the text. There is at least one part, even for an empty
    // text, so callers may read parts[0] unchecked; "74:" gives "74" and an empty part.
    parts.push_back(text.substr(at, next == std::string_view::npos ? next : next - at));
    if (next == std::string_view::npos) return parts;
    at = next + 1;
  }
}

bool Digits(std::string_view text) {
  // Empty text is refused here, since the loop below would let it pass.
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::int64_t> Number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12x", "+5" and an empty text are refused, as is a value
  // beyond 64 bits. "-5" is read, so callers check the range themselves.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Runs a parse in an option's callback: CLI11 reports the problem and exits.
template <typename T>
T Checked(std::optional<T> value, const std::string& problem) {
  // The problem comes by reference and is read only here, after the parse that fills it, so the
  // order in which the caller's arguments are evaluated does not matter.
  if (!value) throw CLI::ValidationError(problem);
  return *value;
}

}  // namespace

std::optional<std::vector<pms::CommandTemplate>> ParseCommandList(std::string_view text,
                                                                  std::string& problem) {
  std::vector<pms::CommandTemplate> commands;
  // An empty text means no commands. Without this line Split would give one empty item, which
  // would be refused as an unknown code.
  if (text.empty()) return commands;
  // One bad item refuses the whole list. "63:3,75" becomes code 63 with class "3", then code 75
  // with an empty class.
  for (const std::string_view item : Split(text, ',')) {
    const std::vector<std::string_view> parts = Split(item, ':');
    const std::string_view code = parts[0];
    if (code != "63" && code != "74" && code != "75") {
      problem = "\"" + std::string(item) + "\": a command is 63:CLASS, 74 or 75";
      return std::nullopt;
    }
    const bool wantsClass = code == "63";
    // The count is checked first, so parts[1] is read only when it exists. "63" and "75:1" fail on
    // the count, "63:12" and "63:x" on the class.
    if (parts.size() != (wantsClass ? 2u : 1u) ||
        (wantsClass && (parts[1].size() != 1 || !Digits(parts[1])))) {
      problem = "\"" + std::string(item) + "\": 63 takes one class digit (63:3), 74 and 75 none";
      return std::nullopt;
    }
    commands.push_back({std::string(code), wantsClass ? std::string(parts[1]) : ""});
  }
  return commands;
}

std::optional<pms::RoomStatusRule> ParseRoomStatusRule(std::string_view text,
                                                       std::string& problem) {
  const std::size_t equals = text.find('=');
  // Filled in up front so that each early return below carries it. Success is told by the returned
  // value, not by this text.
  problem = "\"" + std::string(text) +
            "\": a rule is CODE=maid:RS or CODE=minibar:ARTICLE[:QUANTITY[:AMOUNT]]";
  if (equals == std::string_view::npos || equals == 0) return std::nullopt;
  pms::RoomStatusRule rule;
  rule.code = std::string(text.substr(0, equals));
  // Only the first equals sign divides, so later ones stay in the value.
  // "101/002=minibar:COLA:1:250" gives code 101/002 and the parts minibar, COLA, 1 and 250.
  const std::vector<std::string_view> parts = Split(text.substr(equals + 1), ':');
  if (parts.size() < 2 || parts[1].empty()) return std::nullopt;
  if (parts[0] == "maid" && parts.size() == 2) {
    rule.kind = pms::RoomStatusRule::Kind::kMaid;
    rule.value = std::string(parts[1]);
    return rule;
  }
  // A maid rule with extra parts also ends here, since it did not match above and is no minibar
  // rule.
  if (parts[0] != "minibar" || parts.size() > 4) return std::nullopt;
  rule.kind = pms::RoomStatusRule::Kind::kMinibar;
  rule.value = std::string(parts[1]);
  if (parts.size() >= 3) {
    const std::optional<std::int64_t> quantity = Number(parts[2]);
    // The range is checked before the cast, so the value fits an int. Without a third part the
    // rule keeps its default quantity; an empty one, as in "minibar:COLA:", is refused.
    if (!quantity || *quantity < 1 || *quantity > 999) return std::nullopt;
    rule.quantity = static_cast<int>(*quantity);
  }
  if (parts.size() == 4) {
    rule.amount = Number(parts[3]);
    // Zero is a valid amount and differs from none: with no fourth part the amount is left as the
    // rule was made.
    if (!rule.amount || *rule.amount < 0) return std::nullopt;
  }
  problem.clear();
  return rule;
}

std::optional<std::pair<std::string, std::string>> ParsePair(std::string_view text,
                                                             std::string& problem) {
  const std::size_t equals = text.find('=');
  // Both sides must have text, and the first equals sign divides: "A=B=C" gives key A and value
  // "B=C".
  if (equals == std::string_view::npos || equals == 0 || equals + 1 == text.size()) {
    problem = "\"" + std::string(text) + "\" is not KEY=VALUE";
    return std::nullopt;
  }
  return std::pair{std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

// The options hold references into c, and the callbacks capture its engine settings by reference,
// so c must stay alive and in place until the command line has been parsed.
void AddPmsOptions(CLI::App& run, PmsConfig& c) {
  const char* group = "The PMS link (docs/pms.md)";
  pms::LinkSettings& l = c.link;
  pms::EngineSettings& e = c.engine;
  const auto add = [&](const char* name, auto& value, const char* what) {
    // The default in the help text is taken from the field now, so c must hold its defaults before
    // this function is called.
    run.add_option(name, value, what)->group(group)->capture_default_str();
  };
  const auto flag = [&](const char* name, bool& value, const char* what) {
    run.add_flag(name, value, what)->group(group);
  };
  run.add_option("--pms", c.connect, "connect to the PMS at tcp://HOST:PORT")->group(group);
  run.add_option("--pms-listen", c.listen, "let the PMS connect at ADDR:PORT")->group(group);
  run.add_option("--pms-allow", c.allowed,
                 "an address the PMS may connect from (with --pms-listen; default: any)")
      ->group(group);
  flag("--pms-tls", c.tls.on, "the connection to the PMS in TLS");
  run.add_option("--pms-tls-ca", c.tls.ca,
                 "the CA file (PEM) the PMS's certificate is checked against (connecting: "
                 "default the system's store; listening: the PMS must show one signed by it)")
      ->group(group);
  run.add_option("--pms-tls-cert", c.tls.cert, "pbxhost's certificate (PEM) on the PMS link")
      ->group(group);
  run.add_option("--pms-tls-key", c.tls.key, "the private key of --pms-tls-cert (PEM)")
      ->group(group);
  flag("--pms-we-start", l.weStart, "pbxhost sends LS first instead of waiting for the PMS's");
  flag("--pms-ack-nak", l.ackNak, "answer every frame with ACK or NAK, and wait for them");
  flag("--pms-checksum", l.checksum, "a checksum byte after ETX");
  add("--pms-keep-alive", l.keepAliveSeconds, "seconds of silence before a keep-alive LA");
  add("--pms-silence", l.silenceSeconds, "seconds without a word from the PMS: the link is down");
  add("--pms-start-wait", l.startWaitSeconds, "seconds before starting the link ourselves");
  add("--pms-ack-timeout", l.ackTimeoutMs, "ms to wait for an ACK (with --pms-ack-nak)");
  add("--pms-ack-retries", l.ackRetries, "frames sent again after a NAK or no ACK");
  add("--pms-link-version", l.version, "the version in our LD record (V#)");
  add("--pms-family", l.family, "the interface family in our LD record (IF)");
  run.add_option_function<std::string>(
         "--pms-check-in",
         [&e](const std::string& text) {
           std::string problem;
           // Assigned, not appended: a given list replaces the default commands, and an empty one
           // leaves none.
           e.checkIn = Checked(ParseCommandList(text, problem), problem);
         },
         "the commands of a check-in (default 63:3,75)")
      ->group(group);
  run.add_option_function<std::string>(
         "--pms-check-out",
         [&e](const std::string& text) {
           std::string problem;
           e.checkOut = Checked(ParseCommandList(text, problem), problem);
         },
         "the commands of a check-out (default 74,75; 63:0,75 bars by class)")
      ->group(group);
  run.add_option_function<std::vector<std::string>>(
         "--pms-extension",
         [&e](const std::vector<std::string>& pairs) {
           for (const std::string& text : pairs) {
             std::string problem;
             e.extensions.insert(Checked(ParsePair(text, problem), problem));
           }
         },
         "ROOM=EXT where a room's extension is not its number")
      ->group(group);
  add("--pms-charset", e.pmsCharset, "the PMS's code page of guest names (iconv's names)");
  run.add_option("--pms-wakeup-answer", e.wakeupAnswer, "the WA says: result or set")
      ->group(group)
      ->transform(CLI::CheckedTransformer(
          std::map<std::string, pms::WakeupAnswer>{{"result", pms::WakeupAnswer::kOnResult},
                                                   {"set", pms::WakeupAnswer::kOnSet}},
          CLI::ignore_case));
  run.add_option_function<std::vector<std::string>>(
         "--pms-wakeup-status",
         [&e](const std::vector<std::string>& pairs) {
           for (const std::string& text : pairs) {
             std::string problem;
             const auto pair = Checked(ParsePair(text, problem), problem);
             const std::optional<std::int64_t> status = Number(pair.first);
             // Checked before the cast to int below. "4=BY" sets status 4 to BY; "x=BY" and
             // "100=BY" are refused.
             if (!status || *status < 0 || *status > 99)
               throw CLI::ValidationError("\"" + text + "\": the status is a number");
             // Sets one entry and leaves the others, so defaults for statuses not named stay; when
             // a status is given twice the later text wins.
             e.wakeupStatus[static_cast<int>(*status)] = pair.second;
           }
         },
         "STATUS=AS: the WA of an exchange wake-up status (default 3=OK)")
      ->group(group);
  add("--pms-wakeup-other", e.wakeupOther, "the WA of any other wake-up status");
  run.add_option_function<std::vector<std::string>>(
         "--pms-room-status",
         [&e](const std::vector<std::string>& rules) {
           for (const std::string& text : rules) {
             std::string problem;
             // Rules are added in the order given, after those already in the settings.
             e.roomStatus.push_back(Checked(ParseRoomStatusRule(text, problem), problem));
           }
         },
         "a room-status code for the PMS: CODE=maid:RS or CODE=minibar:ARTICLE[:QTY[:AMOUNT]]")
      ->group(group);
  run.add_option("--pms-duration", e.duration, "DU as seconds or hhmmss")
      ->group(group)
      ->transform(CLI::CheckedTransformer(
          std::map<std::string, pms::DurationFormat>{{"seconds", pms::DurationFormat::kSeconds},
                                                     {"hhmmss", pms::DurationFormat::kHhmmss}},
          CLI::ignore_case));
  add("--pms-posting-type-call", e.postingTypeCall, "PT of a call's posting");
  add("--pms-posting-type-minibar", e.postingTypeMinibar, "PT of a minibar posting");
  add("--pms-sales-outlet", e.salesOutlet, "SO of every posting (none unless set)");
  add("--pms-retry", e.retrySeconds, "seconds before a posting answered RY goes again");
  add("--pms-answer-warn", e.answerWarnSeconds, "seconds without a PA before it is reported");
  add("--pms-swap-timeout", e.swapTimeoutSeconds, "seconds a database swap may take");
  run.add_option("--pms-swap-at-start", e.swapAtStart,
                 "first: ask for a swap at the link start while none completed; never")
      ->group(group)
      ->transform(CLI::CheckedTransformer(
          std::map<std::string, pms::SwapAtStart>{{"first", pms::SwapAtStart::kFirst},
                                                  {"never", pms::SwapAtStart::kNever}},
          CLI::ignore_case));
  // At 0 PmsLink::Pass skips its hourly removal of old names altogether.
  add("--pms-name-keep-days", c.nameKeepDays, "days a guest's name is kept (0: while in house)");
  // Used only when pbxhost connects, as the pause after a failed attempt; a listening link does
  // not wait on it.
  add("--pms-reconnect", c.reconnectMs, "ms between two attempts to connect to the PMS");
}

}  // namespace pbx::host
