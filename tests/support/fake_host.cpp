// SPDX-License-Identifier: Apache-2.0
#include "fake_host.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/ole_datetime.h"
#include "fake_platform.h"
#include "support/date_values.h"

namespace pbx::test {
namespace {

// The Windows-1250 letters of Croatian, kept here apart from the driver's own table.
struct Letter {
  const char* utf8;
  unsigned char byte;
};
constexpr Letter kLetters[] = {
    {"Š", 0x8A}, {"š", 0x9A}, {"Ž", 0x8E}, {"ž", 0x9E}, {"Č", 0xC8},
    {"č", 0xE8}, {"Ć", 0xC6}, {"ć", 0xE6}, {"Đ", 0xD0}, {"đ", 0xF0},
};

FakeHost& Self(void* ctx) {
  return *static_cast<FakeHost*>(ctx);
}

std::string Text(const char* s) {
  return s == nullptr ? "(null)" : FromCp1250(s);
}

// A text field of the slot, read within its size: the host may leave it unended.
std::string Field(const char (&field)[PBX_TEXT_SIZE]) {
  const void* end = std::memchr(field, '\0', PBX_TEXT_SIZE);
  return std::string(field, end != nullptr ? static_cast<const char*>(end) - field : PBX_TEXT_SIZE);
}

std::int64_t NowMs() {
  return FakePlatform::Clock();
}

}  // namespace

std::string Show(const PbxDateTime& t) {
  if (!IsValid(t)) return "invalid";
  const DateParts p = PartsOf(t);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return text;
}

std::string ToCp1250(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    bool mapped = false;
    for (const Letter& l : kLetters) {
      const std::string u = l.utf8;
      if (utf8.compare(i, u.size(), u) == 0) {
        out += static_cast<char>(l.byte);
        i += u.size();
        mapped = true;
        break;
      }
    }
    if (!mapped) out += utf8[i++];
  }
  return out;
}

std::string FromCp1250(const std::string& cp1250) {
  std::string out;
  for (const char c : cp1250) {
    bool mapped = false;
    for (const Letter& l : kLetters) {
      if (static_cast<unsigned char>(c) == l.byte) {
        out += l.utf8;
        mapped = true;
        break;
      }
    }
    if (!mapped) out += c;
  }
  return out;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) {
    char item[4];
    std::snprintf(item, sizeof item, out.empty() ? "%02X" : " %02X", b);
    out += item;
  }
  return out;
}

std::vector<std::uint8_t> Bytes(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

void FakeHost::Feed(const std::vector<std::uint8_t>& bytes) {
  for (const std::uint8_t b : bytes)
    input.push_back({PBX_IO_OK, b});
}

std::string FakeHost::WrittenHex() const {
  std::string out;
  for (const auto& w : written) {
    if (!out.empty()) out += " | ";
    out += Hex(w);
  }
  return out;
}

std::vector<std::string> FakeHost::Names() const {
  std::vector<std::string> out;
  for (const Call& c : journal) {
    if (c.name != "StopRequested") out.push_back(c.name);
  }
  return out;
}

void FakeHost::Record(const char* name, std::string args) {
  journal.push_back({name, std::move(args), NowMs()});
  if (onCall) onCall(journal.back());
}

FakeHost::FakeHost() {
  block.hostContext = this;
  block.maxRetries = 3;
  block.responseTimeout = 5;
  block.hostRequestsEnabled = 1;
  block.portNumber = 1;

  block.GetNextRequest = [](void* ctx, HostRequest* slot) -> std::int32_t {
    FakeHost& h = Self(ctx);
    h.Record("GetNextRequest", "");
    if (h.nextRequest) return h.nextRequest(*slot);
    if (h.deliveries.empty()) return -1;
    Delivery d = std::move(h.deliveries.front());
    h.deliveries.pop_front();
    if (d.result == 0 && d.fill) d.fill(*slot);
    return d.result;
  };
  block.RequestRetried = [](void* ctx, HostRequest* slot) -> std::int32_t {
    FakeHost& h = Self(ctx);
    h.Record("RequestRetried", std::to_string(slot->retryCount));
    h.slotsSeen.push_back(*slot);
    return 0;
  };
  block.RequestDone = [](void* ctx, HostRequest* slot) -> std::int32_t {
    FakeHost& h = Self(ctx);
    h.Record("RequestDone", Field(slot->code));
    h.slotsSeen.push_back(*slot);
    return 0;
  };
  block.RequestFailed = [](void* ctx, const char* code, HostRequest* slot) -> std::int32_t {
    FakeHost& h = Self(ctx);
    h.Record("RequestFailed", Text(code));
    h.slotsSeen.push_back(*slot);
    return 0;
  };
  block.SetLineControl = [](void* ctx, std::int32_t level) -> std::int32_t {
    FakeHost& h = Self(ctx);
    h.Record("SetLineControl", std::to_string(level));
    h.lineControl.push_back(level);
    if (h.onLineControl) h.onLineControl(level);
    return 0;
  };
  block.ReadByte = [](void* ctx, std::uint8_t* byte) -> std::int32_t {
    FakeHost& h = Self(ctx);
    if (h.readFault.Trip()) {
      h.Record("Fault", "ReadByte " + std::to_string(h.readFaultResult));
      if (h.readFaultResult != PBX_IO_ABORT) FakePlatform::Current().Advance(h.readTimeoutMs);
      return h.readFaultResult;
    }
    if (h.readByte) return h.readByte(byte);
    if (h.input.empty()) {
      FakePlatform::Current().Advance(h.readTimeoutMs);
      return h.idleReadResult;
    }
    const ReadStep step = h.input.front();
    h.input.pop_front();
    if (step.result == PBX_IO_OK) *byte = step.byte;
    return step.result;
  };
  block.WriteBytes = [](void* ctx, const std::uint8_t* bytes, std::int32_t count) -> std::int32_t {
    FakeHost& h = Self(ctx);
    if (count < 0) throw std::logic_error("negative write count");
    h.written.emplace_back(bytes, bytes + count);
    h.Record("WriteBytes", Hex(h.written.back()));
    if (h.writeFault.Trip()) {
      h.Record("Fault", "WriteBytes " + std::to_string(h.writeFaultResult));
      return h.writeFaultResult;
    }
    if (h.writeBytes) return h.writeBytes(bytes, count);
    if (h.writeResults.empty()) return PBX_IO_OK;
    const std::int32_t r = h.writeResults.front();
    h.writeResults.pop_front();
    return r;
  };
  block.StopRequested = [](void* ctx) -> std::int32_t {
    FakeHost& h = Self(ctx);
    ++h.stopCalls;
    h.Record("StopRequested", "");
    return h.stop && h.stop() ? 1 : 0;
  };
  block.WakeupEvent = [](void* ctx, const char* ext, const PbxDateTime* now,
                         const char* code) -> std::int32_t {
    Self(ctx).Record("WakeupEvent", Text(ext) + " " + Show(*now) + " " + Text(code));
    return 0;
  };
  block.PostCallRecord = [](void* ctx, std::int32_t kind, const PbxDateTime* date,
                            const PbxDateTime* start, const PbxDateTimeSpan* duration,
                            const char* ext, std::int32_t pulses, std::int32_t zero1,
                            std::int32_t zero2, const char* called) -> std::int32_t {
    FakeHost& h = Self(ctx);
    h.callRecords.push_back(
        {kind, *date, *start, *duration, Text(ext), pulses, zero1, zero2, Text(called)});
    h.Record("PostCallRecord",
             std::to_string(kind) + " " + Show(*date) + " " + Show(*start) + " " +
                 std::to_string(WholeSeconds(kZeroDateTime, {duration->value, 0})) + "s " +
                 Text(ext) + " " + std::to_string(pulses) + " " + std::to_string(zero1) + " " +
                 std::to_string(zero2) + " " + Text(called));
    return h.postResultFor ? h.postResultFor("PostCallRecord") : h.postResult;
  };
  block.PostRoomStatus = [](void* ctx, const char* kind, const PbxDateTime* when,
                            const PbxDateTime* when2, const char* ext, const char* s1,
                            const char* s2) -> std::int32_t {
    FakeHost& h = Self(ctx);
    h.Record("PostRoomStatus", Text(kind) + " " + Show(*when) + " " + Show(*when2) + " " +
                                   Text(ext) + " " + Text(s1) + " " + Text(s2));
    return h.postResultFor ? h.postResultFor("PostRoomStatus") : h.postResult;
  };
  block.PostWakeup = [](void* ctx, const char* kind, const PbxDateTime* first,
                        const PbxDateTime* second, const char* ext, const PbxDateTime* third,
                        const char* code) -> std::int32_t {
    FakeHost& h = Self(ctx);
    h.Record("PostWakeup", Text(kind) + " " + Show(*first) + " " + Show(*second) + " " + Text(ext) +
                               " " + Show(*third) + " " + Text(code));
    return h.postResultFor ? h.postResultFor("PostWakeup") : h.postResult;
  };
  block.PostAlarmAck = [](void* ctx, const char* kind, const PbxDateTime* when,
                          const PbxDateTime* when2, const char* ext) -> std::int32_t {
    FakeHost& h = Self(ctx);
    h.Record("PostAlarmAck", Text(kind) + " " + Show(*when) + " " + Show(*when2) + " " + Text(ext));
    return h.postResultFor ? h.postResultFor("PostAlarmAck") : h.postResult;
  };
  block.AlarmEvent = [](void* ctx, const char* ext, const PbxDateTime* when,
                        const char* code) -> std::int32_t {
    Self(ctx).Record("AlarmEvent", Text(ext) + " " + Show(*when) + " " + Text(code));
    return 0;
  };
  block.PostAlarm = [](void* ctx, const char* kind, const PbxDateTime* now, const PbxDateTime* when,
                       const char* ext, const char* code) -> std::int32_t {
    FakeHost& h = Self(ctx);
    h.Record("PostAlarm", Text(kind) + " " + Show(*now) + " " + Show(*when) + " " + Text(ext) +
                              " " + Text(code));
    return h.postResultFor ? h.postResultFor("PostAlarm") : h.postResult;
  };
  block.PostClass = [](void* ctx, const char* kind, const PbxDateTime* now, const char* ext,
                       const char* cls) -> std::int32_t {
    FakeHost& h = Self(ctx);
    h.Record("PostClass", Text(kind) + " " + Show(*now) + " " + Text(ext) + " " + Text(cls));
    return h.postResultFor ? h.postResultFor("PostClass") : h.postResult;
  };
  block.Log = [](void* ctx, const PbxDateTime* when, const char* text) -> std::int32_t {
    FakeHost& h = Self(ctx);
    h.rawLogLines.emplace_back(text);
    h.logLines.push_back(FromCp1250(text));
    h.logTimes.push_back(*when);
    h.Record("Log", h.logLines.back());
    return 0;
  };
  block.LinkState = [](void* ctx, std::int32_t failing) -> std::int32_t {
    FakeHost& h = Self(ctx);
    h.Record("LinkState", std::to_string(failing));
    h.linkStates.push_back(failing);
    return 0;
  };
  block.OpenPort = [](void* ctx) -> std::int32_t {
    FakeHost& h = Self(ctx);
    h.Record("OpenPort", "");
    if (h.openPortResults.empty()) return 0;
    const std::int32_t r = h.openPortResults.front();
    h.openPortResults.pop_front();
    return r;
  };
  block.ClosePort = [](void* ctx) -> std::int32_t {
    Self(ctx).Record("ClosePort", "");
    return 0;
  };
}

}  // namespace pbx::test
