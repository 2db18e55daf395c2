#include "host.h"

#include <cstring>
#include <exception>

#include "cp1250.h"

namespace pbx::host {

namespace {

// Texts from the driver are null-terminated; no field it sends comes near this.
constexpr std::size_t kMaxText = 1024;

std::string Text(const char* text) {
  if (text == nullptr) return {};
  return Cp1250ToUtf8(std::string_view(text, strnlen(text, kMaxText)));
}

Host& Self(void* ctx) {
  return *static_cast<Host*>(ctx);
}

// The trampolines: C-callable, each forwarding to the Host behind the context.
std::int32_t PBX_CALL CbGetNextRequest(void* ctx, HostRequest* slot) {
  return Self(ctx).GetNextRequest(slot);
}
std::int32_t PBX_CALL CbRequestRetried(void* ctx, HostRequest* slot) {
  return Self(ctx).RequestRetried(slot);
}
std::int32_t PBX_CALL CbRequestDone(void* ctx, HostRequest* slot) {
  return Self(ctx).RequestDone(slot);
}
std::int32_t PBX_CALL CbRequestFailed(void* ctx, const char* code, HostRequest* slot) {
  return Self(ctx).RequestFailed(code, slot);
}
std::int32_t PBX_CALL CbSetLineControl(void* ctx, std::int32_t level) {
  return Self(ctx).SetLineControl(level);
}
std::int32_t PBX_CALL CbReadByte(void* ctx, std::uint8_t* byte) {
  return Self(ctx).ReadByte(byte);
}
std::int32_t PBX_CALL CbWriteBytes(void* ctx, const std::uint8_t* bytes, std::int32_t count) {
  return Self(ctx).WriteBytes(bytes, count);
}
std::int32_t PBX_CALL CbStopRequested(void* ctx) {
  return Self(ctx).StopRequested();
}
std::int32_t PBX_CALL CbWakeupEvent(void* ctx, const char* extension, const PbxDateTime* now,
                                    const char* code) {
  return Self(ctx).WakeupEvent(extension, now, code);
}
std::int32_t PBX_CALL CbPostCallRecord(void* ctx, std::int32_t kind, const PbxDateTime* callDate,
                                       const PbxDateTime* start, const PbxDateTimeSpan* duration,
                                       const char* extension, std::int32_t pulses,
                                       std::int32_t zero1, std::int32_t zero2, const char* called) {
  return Self(ctx).PostCallRecord(kind, callDate, start, duration, extension, pulses, zero1, zero2,
                                  called);
}
std::int32_t PBX_CALL CbPostRoomStatus(void* ctx, const char* kind, const PbxDateTime* when,
                                       const PbxDateTime* when2, const char* extension,
                                       const char* status1, const char* status2) {
  return Self(ctx).PostRoomStatus(kind, when, when2, extension, status1, status2);
}
std::int32_t PBX_CALL CbPostWakeup(void* ctx, const char* kind, const PbxDateTime* first,
                                   const PbxDateTime* second, const char* extension,
                                   const PbxDateTime* third, const char* code) {
  return Self(ctx).PostWakeup(kind, first, second, extension, third, code);
}
std::int32_t PBX_CALL CbPostAlarmAck(void* ctx, const char* kind, const PbxDateTime* when,
                                     const PbxDateTime* when2, const char* extension) {
  return Self(ctx).PostAlarmAck(kind, when, when2, extension);
}
std::int32_t PBX_CALL CbAlarmEvent(void* ctx, const char* extension, const PbxDateTime* when,
                                   const char* code) {
  return Self(ctx).AlarmEvent(extension, when, code);
}
std::int32_t PBX_CALL CbPostAlarm(void* ctx, const char* kind, const PbxDateTime* now,
                                  const PbxDateTime* when, const char* extension,
                                  const char* code) {
  return Self(ctx).PostAlarm(kind, now, when, extension, code);
}
std::int32_t PBX_CALL CbPostClass(void* ctx, const char* kind, const PbxDateTime* now,
                                  const char* extension, const char* classText) {
  return Self(ctx).PostClass(kind, now, extension, classText);
}
std::int32_t PBX_CALL CbLog(void* ctx, const PbxDateTime* when, const char* text) {
  return Self(ctx).Log(when, text);
}
std::int32_t PBX_CALL CbLinkState(void* ctx, std::int32_t failing) {
  return Self(ctx).LinkState(failing);
}
std::int32_t PBX_CALL CbOpenPort(void* ctx) {
  return Self(ctx).OpenPort();
}
std::int32_t PBX_CALL CbClosePort(void* ctx) {
  return Self(ctx).ClosePort();
}

std::string WhatFailed(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// What the result codes of RequestFailed mean, for the operator.
std::string ResultMeaning(std::string_view code) {
  if (code == PBX_RESULT_NO_ANSWER) return "(no answer from the exchange)";
  if (code == PBX_RESULT_REFUSED) return "(the exchange refused it)";
  if (code == PBX_RESULT_UNKNOWN_CODE) return "(a code the driver does not know)";
  return "";
}

}  // namespace

const char* PhaseName(LinkPhase phase) {
  switch (phase) {
    case LinkPhase::kStarting:
      return "starting";
    case LinkPhase::kUp:
      return "up";
    case LinkPhase::kFailing:
      return "NOT ANSWERING";
    case LinkPhase::kRestarting:
      return "restarting";
    case LinkPhase::kPortClosed:
      return "PORT CLOSED";
    case LinkPhase::kStopped:
      return "stopped";
  }
  return "?";
}

Host::Host(Store& store, SerialPort& port, Console& console, const DriverSettings& settings,
           int readTimeoutMs)
    : store_(store), port_(port), console_(console), queue_(store), readTimeoutMs_(readTimeoutMs) {
  block_.hostContext = this;
  block_.GetNextRequest = CbGetNextRequest;
  block_.RequestRetried = CbRequestRetried;
  block_.RequestDone = CbRequestDone;
  block_.RequestFailed = CbRequestFailed;
  block_.SetLineControl = CbSetLineControl;
  block_.ReadByte = CbReadByte;
  block_.WriteBytes = CbWriteBytes;
  block_.StopRequested = CbStopRequested;
  block_.WakeupEvent = CbWakeupEvent;
  block_.PostCallRecord = CbPostCallRecord;
  block_.PostRoomStatus = CbPostRoomStatus;
  block_.PostWakeup = CbPostWakeup;
  block_.PostAlarmAck = CbPostAlarmAck;
  block_.AlarmEvent = CbAlarmEvent;
  block_.PostAlarm = CbPostAlarm;
  block_.PostClass = CbPostClass;
  block_.Log = CbLog;
  block_.LinkState = CbLinkState;
  block_.OpenPort = CbOpenPort;
  block_.ClosePort = CbClosePort;
  block_.maxRetries = settings.maxRetries;
  block_.responseTimeout = settings.responseTimeout;
  block_.hostRequestsEnabled = settings.hostRequestsEnabled ? 1 : 0;
  block_.portNumber = settings.portNumber;
}

void Host::BeginRun() {
  queue_.BeginRun();
  phase_ = LinkPhase::kStarting;
  ++counts_.runs;
}

void Host::RequestStop() {
  {
    const std::lock_guard lock(pauseMutex_);
    stop_ = true;
  }
  pauseWake_.notify_all();
}

bool Host::Pause(int ms) {
  std::unique_lock lock(pauseMutex_);
  pauseWake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
  return !stop_.load();
}

std::string Host::StatusLine() const {
  const auto n = [](const std::atomic<std::int64_t>& v) { return std::to_string(v.load()); };
  return std::string("link ") + PhaseName(phase_.load()) + " | calls " + n(counts_.calls) +
         ", wake-ups " + n(counts_.wakeups) + ", room status " + n(counts_.roomStatus) +
         ", alarms " + n(counts_.alarms) + ", alarm acks " + n(counts_.alarmAcks) + ", classes " +
         n(counts_.classReports) + " | commands done " + n(counts_.requestsDone) + ", failed " +
         n(counts_.requestsFailed);
}

void Host::Problem(const std::string& text) {
  console_.Line("pbxhost: " + text);
}

void Host::Stored() {
  if (onStored) onStored();
}

template <typename F>
std::int32_t Host::Record(const char* what, std::atomic<std::int64_t>& counter, F&& store) {
  try {
    store(LocalNow());
    ++counter;
    Stored();
    return 0;
  } catch (...) {
    storeFailed_ = true;
    Problem(std::string("cannot store the ") + what + " (" + WhatFailed(std::current_exception()) +
            "); the run ends so that the exchange keeps it");
    return 1;
  }
}

std::int32_t Host::GetNextRequest(HostRequest* slot) {
  try {
    return queue_.Next(*slot, LocalNow());
  } catch (...) {
    Problem("cannot read the request queue: " + WhatFailed(std::current_exception()));
    return -1;
  }
}

std::int32_t Host::RequestRetried(HostRequest* slot) {
  try {
    queue_.Retried(*slot);
  } catch (...) {
    Problem("cannot update the request queue: " + WhatFailed(std::current_exception()));
  }
  return 0;
}

std::int32_t Host::RequestDone(HostRequest* slot) {
  try {
    const bool delivered = queue_.current().has_value();
    queue_.Done(*slot, LocalNow());
    if (delivered && !queue_.current()) {
      if (const std::optional<RequestRow> row = store_.Request(SlotRowId(*slot))) {
        if (row->state == kStateDone) ++counts_.requestsDone;
        console_.Line("pbxhost: command " + std::to_string(row->id) + " (" + row->request.code +
                      " for " + row->request.extension + ") " +
                      (row->state == kStateDone ? std::string("done")
                                                : "failed: " + row->resultCode.value_or("?") + " " +
                                                      ResultMeaning(row->resultCode.value_or(""))));
      }
    }
    Stored();
  } catch (...) {
    Problem("cannot update the request queue: " + WhatFailed(std::current_exception()));
  }
  return 0;
}

std::int32_t Host::RequestFailed(const char* resultCode, HostRequest* slot) {
  try {
    if (queue_.current()) ++counts_.requestsFailed;
    queue_.Failed(Text(resultCode).c_str(), *slot, LocalNow());
  } catch (...) {
    Problem("cannot update the request queue: " + WhatFailed(std::current_exception()));
  }
  return 0;
}

std::int32_t Host::SetLineControl(std::int32_t level) {
  if (!port_.SetControlLine(level != 0) && !lineControlWarned_) {
    lineControlWarned_ = true;
    Problem("the line control is not available on this port (a pseudo-terminal has none)");
  }
  return 0;
}

std::int32_t Host::ReadByte(std::uint8_t* byte) {
  if (byte == nullptr) return kReadTimedOut;
  if (!port_.IsOpen()) {
    // Silent like a dead line, and as slow.
    Pause(readTimeoutMs_);
    return kErrorNotOpen;
  }
  const int rc = port_.ReadByte(*byte);
  if (rc == 0 && phase_.load() == LinkPhase::kStarting) phase_ = LinkPhase::kUp;
  return rc;
}

std::int32_t Host::WriteBytes(const std::uint8_t* bytes, std::int32_t count) {
  if (bytes == nullptr || count < 0) return 22;  // EINVAL
  return port_.Write(std::span(bytes, static_cast<std::size_t>(count)));
}

std::int32_t Host::StopRequested() {
  return stop_.load() || storeFailed_.load() ? 1 : 0;
}

std::int32_t Host::WakeupEvent(const char* extension, const PbxDateTime* now,
                               const char* eventCode) {
  return Record("wake-up event", counts_.events, [&](const CivilTime& at) {
    store_.Add(EventRow{"wakeup", Text(extension), IsoText(now), Text(eventCode)}, at);
  });
}

std::int32_t Host::PostCallRecord(std::int32_t /*kind: always 11*/, const PbxDateTime* callDate,
                                  const PbxDateTime* start, const PbxDateTimeSpan* duration,
                                  const char* extension, std::int32_t meterPulses,
                                  std::int32_t /*zero1*/, std::int32_t /*zero2*/,
                                  const char* calledNumber) {
  return Record("call record", counts_.calls, [&](const CivilTime& at) {
    store_.Add(CallRow{IsoText(callDate), IsoText(start), SpanSeconds(duration), Text(extension),
                       meterPulses, Text(calledNumber)},
               at);
  });
}

std::int32_t Host::PostRoomStatus(const char* kind, const PbxDateTime* when,
                                  const PbxDateTime* when2, const char* extension,
                                  const char* status1, const char* status2) {
  return Record("room status", counts_.roomStatus, [&](const CivilTime& at) {
    store_.Add(RoomStatusRow{Text(kind), IsoText(when), IsoText(when2), Text(extension),
                             Text(status1), Text(status2)},
               at);
  });
}

std::int32_t Host::PostWakeup(const char* kind, const PbxDateTime* first, const PbxDateTime* second,
                              const char* extension, const PbxDateTime* third,
                              const char* eventCode) {
  return Record("wake-up record", counts_.wakeups, [&](const CivilTime& at) {
    store_.Add(WakeupRow{Text(kind), IsoText(first), IsoText(second), Text(extension),
                         IsoText(third), Text(eventCode)},
               at);
  });
}

std::int32_t Host::PostAlarmAck(const char* kind, const PbxDateTime* when, const PbxDateTime* when2,
                                const char* extension) {
  return Record("alarm acknowledgement", counts_.alarmAcks, [&](const CivilTime& at) {
    store_.Add(AlarmAckRow{Text(kind), IsoText(when), IsoText(when2), Text(extension)}, at);
  });
}

std::int32_t Host::AlarmEvent(const char* extension, const PbxDateTime* when,
                              const char* eventCode) {
  return Record("alarm event", counts_.events, [&](const CivilTime& at) {
    store_.Add(EventRow{"alarm", Text(extension), IsoText(when), Text(eventCode)}, at);
  });
}

std::int32_t Host::PostAlarm(const char* kind, const PbxDateTime* now, const PbxDateTime* when,
                             const char* extension, const char* eventCode) {
  return Record("alarm", counts_.alarms, [&](const CivilTime& at) {
    store_.Add(AlarmRow{Text(kind), IsoText(now), IsoText(when), Text(extension), Text(eventCode)},
               at);
  });
}

std::int32_t Host::PostClass(const char* kind, const PbxDateTime* now, const char* extension,
                             const char* classText) {
  return Record("class report", counts_.classReports, [&](const CivilTime& at) {
    store_.Add(ClassRow{Text(kind), IsoText(now), Text(extension), Text(classText)}, at);
  });
}

std::int32_t Host::Log(const PbxDateTime* when, const char* text) {
  try {
    const std::optional<std::string> at = IsoText(when);
    const std::string line = Text(text);
    std::string shown = at ? *at : std::string(19, '-');
    shown[10] = ' ';
    console_.Line(shown + "  " + line);
    store_.AddLog(at, line);
    Stored();
  } catch (...) {
    Problem("cannot store a log line: " + WhatFailed(std::current_exception()));
  }
  return 0;
}

// The driver reports a failing link on every seventh silent pass in a row, and
// "messages arrive again" after every silent stretch, also the second of quiet
// between two polls of an idle link. Only the changes are worth a row.
std::int32_t Host::LinkState(std::int32_t failing) {
  const bool now = failing != 0;
  phase_ = now ? LinkPhase::kFailing : LinkPhase::kUp;
  if (now == linkFailing_) return 0;
  linkFailing_ = now;
  try {
    store_.AddLinkState(now, LocalNow());
    Stored();
  } catch (...) {
    Problem("cannot store a link state: " + WhatFailed(std::current_exception()));
  }
  return 0;
}

std::int32_t Host::OpenPort() {
  const std::string error = port_.Open();
  if (error.empty()) return 0;
  Problem(error);
  return -1;
}

std::int32_t Host::ClosePort() {
  port_.Close();
  return 0;
}

}  // namespace pbx::host
