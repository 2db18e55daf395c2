// SPDX-License-Identifier: Apache-2.0
#include "host/link/host.h"

#include <cstring>
#include <exception>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include "common/steady_ms.h"
#include "host/link/cp1250.h"
#include "host/store/record_kinds.h"

namespace pbx::host {

namespace {

// How long after a stop the driver may still write: its last answer and the
// link-end packet take a few hundred milliseconds at most.
constexpr std::int64_t kStopWriteGraceMs = 2000;

using common::SteadyMs;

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

// The driver's lines the host follows (UTF-8 here): the idle poll pair, and the
// login and the answer that comes after it.
constexpr std::string_view kPollLine = "Poslan je zahtjev za prikupljanjem nepročitanih zapisa";
constexpr std::string_view kNoRecordsLine = "Nema novih zapisa";
constexpr std::string_view kLoginLine = "Poslano je: STARTHOST";
constexpr std::string_view kClockLine = "Poslano je: IMPORADATA";
constexpr std::string_view kNackLine = "Primljen je NACK";
constexpr std::string_view kSentPrefix = "Poslano je: ";

// The lines of every packet's round: printed only when verbose.
bool Routine(std::string_view line) {
  return line == "Poslan je ACK" || line == "Primljen je ACK" || line == kPollLine ||
         line == kNoRecordsLine;
}

// Log lines waiting beyond this are written even while records stream in.
constexpr std::size_t kMaxQueuedLogLines = 64;
constexpr std::string_view kErrLine = "Primljen je ERR";

std::string Megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

std::int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the result code of a failed command means, for the operator: 0001 is a
// failure only when the exchange NACKed every sending (else it is unconfirmed).
std::string FailureMeaning(std::string_view code) {
  if (code == PBX_RESULT_NO_ANSWER) return "(the exchange refused every sending)";
  if (code == PBX_RESULT_REFUSED) return "(the exchange refused it)";
  if (code == PBX_RESULT_UNKNOWN_CODE) return "(a code the driver does not know)";
  return "";
}

// What became of a finished command, for the console.
std::string Outcome(const RequestRow& row) {
  if (row.state == kStateDone) return "done";
  if (row.state == kStateUnconfirmed) return "unconfirmed: " + std::string(kUnconfirmedAdvice);
  const std::string code = row.resultCode.value_or("?");
  return "failed: " + code + " " + FailureMeaning(code);
}

}  // namespace

Priority DriverLinePriority(std::string_view line) {
  struct Start {
    std::string_view text;
    Priority priority;
  };
  static constexpr Start kStarts[] = {
      {"Nema dovoljno memorije", Priority::kError},
      {"Neočekivana greška", Priority::kError},
      {"Nije uspjela inicijalizacija", Priority::kError},
      {"Istek vremena za odgovor", Priority::kWarning},
      {"Neuspjelo slanje", Priority::kWarning},
      {"Nije primljen cijeli paket", Priority::kWarning},
      {"Primljen je neispravan paket", Priority::kWarning},
      {"Primljen je NACK", Priority::kWarning},
      {"Primljen je ERR", Priority::kWarning},
      {"Nije uspjelo zapisivanje", Priority::kWarning},
      {"Nije poslano", Priority::kWarning},
      {"Lozinka za STARTHOST", Priority::kWarning},
      {kPollLine, Priority::kDebug},
      {kNoRecordsLine, Priority::kDebug},
  };
  for (const Start& s : kStarts) {
    if (line.starts_with(s.text)) return s.priority;
  }
  return Priority::kInfo;
}

const char* PhaseName(LinkPhase phase) {
  switch (phase) {
    case LinkPhase::kStarting:
      return "starting";
    case LinkPhase::kUp:
      return "up";
    case LinkPhase::kLoginRefused:
      return "LOGIN REFUSED";
    case LinkPhase::kStoreFailed:
      return "DATABASE NOT WRITABLE";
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
           int readTimeoutMs, HostOptions options)
    : store_(store),
      port_(port),
      console_(console),
      queue_(store),
      readTimeoutMs_(readTimeoutMs),
      options_(std::move(options)) {
  Beat();
  store_.UseLine(settings.portNumber);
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
  loginSent_ = false;
  loggedIn_ = false;
  heldPoll_.reset();
  phase_ = LinkPhase::kStarting;
  ++counts_.runs;
  // An event whose record never came: the record was not acknowledged, and the
  // exchange sends it, and its event, again.
  pendingEvent_.reset();
  queue_.BeginRun(LocalNow());
}

bool Host::StoreWritable() {
  if (onStoreProbe) onStoreProbe();
  try {
    store_.ProbeWrite();
  } catch (...) {
    return false;
  }
  storeTrouble_ = false;
  return true;
}

void Host::RequestStop() {
  {
    const std::lock_guard lock(pauseMutex_);
    stopAskedMs_ = SteadyMs();
    stop_ = true;
  }
  pauseWake_.notify_all();
}

void Host::Beat() {
  aliveUntilMs_ = SteadyMs();
}

bool Host::Pause(int ms) {
  aliveUntilMs_ = SteadyMs() + ms;
  std::unique_lock lock(pauseMutex_);
  pauseWake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
  return !stop_.load();
}

std::vector<StatusField> Host::StatusFields() const {
  const auto n = [](const std::atomic<std::int64_t>& v) { return std::to_string(v.load()); };
  const std::string phase = PhaseName(phase_.load());
  return {
      {"link " + phase, phase, 0},
      {"calls " + n(counts_.calls), "calls " + n(counts_.calls), 1},
      {"wake-ups " + n(counts_.wakeups), "wk " + n(counts_.wakeups), 3},
      {"room status " + n(counts_.roomStatus), "room " + n(counts_.roomStatus), 4},
      {"alarms " + n(counts_.alarms), "alarm " + n(counts_.alarms), 2},
      {"alarm acks " + n(counts_.alarmAcks), "ack " + n(counts_.alarmAcks), 5},
      {"classes " + n(counts_.classReports), "cls " + n(counts_.classReports), 6},
      {"commands done " + n(counts_.requestsDone) + ", failed " + n(counts_.requestsFailed) +
           ", unconfirmed " + n(counts_.requestsUnconfirmed),
       "done " + n(counts_.requestsDone) + " failed " + n(counts_.requestsFailed) + " unconf " +
           n(counts_.requestsUnconfirmed),
       2},
      {"copies " + n(counts_.copies), "cp " + n(counts_.copies), 7},
  };
}

void Host::Problem(const std::string& text, Priority priority) {
  console_.Line("pbxhost: " + text, priority);
}

void Host::Alert(const std::string& kind, const std::string& extension, const std::string& text) {
  if (onAlert) onAlert({kind, extension, IsoDateTime(LocalNow()), text});
}

void Host::Stored() {
  if (onStored) onStored();
}

// A record is taken (0, and the driver acknowledges it) only once its row is
// committed; a copy of one stored already is taken too, and only counted. Otherwise it is refused
// and the host asks to stop, so the driver answers NACK and the exchange keeps it; the failure is
// reported once, and the runner waits until the database can be written before the link starts
// again.
template <typename F>
std::int32_t Host::Record(const char* what, std::atomic<std::int64_t>& counter, F&& store) {
  try {
    ++(store(LocalNow()) ? counter : counts_.copies);
    counts_.lastRecordUnix = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    storeTrouble_ = false;
    Stored();
    return 0;
  } catch (...) {
    storeFailed_ = true;
    if (!storeTrouble_) {
      storeTrouble_ = true;
      ++counts_.storeFailures;
      const std::optional<std::uint64_t> free = store_.FreeSpace();
      Problem(std::string("cannot store the ") + what + " in " + store_.path() + ": " +
              WhatFailed(std::current_exception()) +
              (free ? " (" + Megabytes(*free) + " free on its filesystem)" : std::string()) +
              "; the exchange keeps the record, and the link pauses until the database can be "
              "written again");
    }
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
                      " for " + row->request.extension + ") " + Outcome(*row));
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
    const std::string code = Text(resultCode);
    const bool delivered = queue_.current().has_value();
    queue_.Failed(code.c_str(), *slot, LocalNow());
    const std::optional<RequestRow> row =
        delivered ? store_.Request(SlotRowId(*slot)) : std::nullopt;
    if (row && row->state == kStateUnconfirmed) {
      ++counts_.requestsUnconfirmed;
      Alert("command-unconfirmed", row->request.extension,
            "command " + row->request.code + " for " + row->request.extension + ": " +
                std::string(kUnconfirmedAdvice));
    } else if (row && row->state == kStateFailed) {
      ++counts_.requestsFailed;
      Alert("command-failed", row->request.extension,
            "command " + row->request.code + " for " + row->request.extension + " failed: " + code +
                " " + FailureMeaning(code));
    }
  } catch (...) {
    Problem("cannot update the request queue: " + WhatFailed(std::current_exception()));
  }
  return 0;
}

std::int32_t Host::SetLineControl(std::int32_t level) {
  if (!port_.SetControlLine(level != 0) && !lineControlWarned_) {
    lineControlWarned_ = true;
    Problem("the line control is not available on this port (a pseudo-terminal has none)",
            Priority::kNotice);
  }
  return 0;
}

// Once a stop is asked, or the port has gone away, every read answers the abort
// value: on a line that never goes quiet the driver asks the host nothing else,
// and the abort ends its run at once. Writes go on for kStopWriteGraceMs after a
// stop, so that the end of the run still sends the link-end packet (the exchange
// then counts the record under way as not sent); a write later than that, from a
// run that hangs in a write, is aborted too.
std::int32_t Host::ReadByte(std::uint8_t* byte) {
  Beat();
  if (stop_.load() || portLost_.load()) return PBX_IO_ABORT;
  if (byte == nullptr) return kReadTimedOut;
  if (!port_.IsOpen()) {
    // Silent like a dead line, and as slow.
    Pause(readTimeoutMs_);
    return kErrorNotOpen;
  }
  const int rc = port_.ReadByte(*byte);
  if (rc == 0) counts_.lastAnswerUnix = std::time(nullptr);
  // Nothing came within the read timeout: the line is idle, the log lines wait no
  // longer.
  if (rc == kReadTimedOut) FlushLog();
  if (rc != 0 && port_.Lost()) {
    portLost_ = true;
    return PBX_IO_ABORT;
  }
  return rc;
}

std::int32_t Host::WriteBytes(const std::uint8_t* bytes, std::int32_t count) {
  Beat();
  if (portLost_.load()) return PBX_IO_ABORT;
  if (stop_.load() && SteadyMs() - stopAskedMs_.load() > kStopWriteGraceMs) return PBX_IO_ABORT;
  if (bytes == nullptr || count < 0) return 22;  // EINVAL
  const int rc = port_.Write(std::span(bytes, static_cast<std::size_t>(count)));
  if (rc != 0 && port_.Lost()) {
    portLost_ = true;
    return PBX_IO_ABORT;
  }
  return rc;
}

std::int32_t Host::StopRequested() {
  Beat();
  return stop_.load() || storeFailed_.load() || portLost_.load() ? 1 : 0;
}

// The driver raises a wake-up result's and an alarm's event just before it posts
// the record: the event is kept until then and stored with it, in its transaction.
std::int32_t Host::WakeupEvent(const char* extension, const PbxDateTime* now,
                               const char* eventCode) {
  return HoldEvent(EventRow{"wakeup", Text(extension), IsoText(now), Text(eventCode)});
}

std::int32_t Host::AlarmEvent(const char* extension, const PbxDateTime* when,
                              const char* eventCode) {
  return HoldEvent(EventRow{"alarm", Text(extension), IsoText(when), Text(eventCode)});
}

// An event held already had no record after it: stored on its own.
std::int32_t Host::HoldEvent(EventRow event) {
  std::int32_t rc = 0;
  if (std::optional<EventRow> alone = std::exchange(pendingEvent_, std::nullopt)) {
    rc = Record("event", counts_.events,
                [&](const CivilTime& at) { return store_.Add(*alone, at); });
  }
  pendingEvent_ = std::move(event);
  return rc;
}

std::int32_t Host::PostCallRecord(std::int32_t /*kind: always 11*/, const PbxDateTime* callDate,
                                  const PbxDateTime* start, const PbxDateTimeSpan* duration,
                                  const char* extension, std::int32_t meterPulses,
                                  std::int32_t /*zero1*/, std::int32_t /*zero2*/,
                                  const char* calledNumber) {
  return Record("call record", counts_.calls, [&](const CivilTime& at) {
    const CallRow row{IsoText(callDate), IsoText(start), SpanSeconds(duration),
                      Text(extension),   meterPulses,    Text(calledNumber)};
    if (const std::shared_ptr<const Tariff> inUse = tariff()) {
      return store_.Add(row, Rate(*inUse, row.durationSeconds, row.meterPulses, row.calledNumber),
                        at);
    }
    return store_.Add(row, at);
  });
}

std::int32_t Host::PostRoomStatus(const char* kind, const PbxDateTime* when,
                                  const PbxDateTime* when2, const char* extension,
                                  const char* status1, const char* status2) {
  return Record("room status", counts_.roomStatus, [&](const CivilTime& at) {
    return store_.Add(RoomStatusRow{Text(kind), IsoText(when), IsoText(when2), Text(extension),
                                    Text(status1), Text(status2)},
                      at);
  });
}

// A wake-up result other than answered ("29") is worth an alert, and an alarm
// that raised an event: once, not for a copy of one stored already.
std::int32_t Host::PostWakeup(const char* kind, const PbxDateTime* first, const PbxDateTime* second,
                              const char* extension, const PbxDateTime* third,
                              const char* eventCode) {
  const std::optional<EventRow> event = std::exchange(pendingEvent_, std::nullopt);
  const std::int64_t before = counts_.wakeups.load();
  const std::int32_t rc = Record("wake-up record", counts_.wakeups, [&](const CivilTime& at) {
    return store_.Add(WakeupRow{Text(kind), IsoText(first), IsoText(second), Text(extension),
                                IsoText(third), Text(eventCode)},
                      event, at);
  });
  if (counts_.wakeups.load() == before) return rc;
  if (event) ++counts_.events;
  if (Text(kind) == record_kind::kWakeupNotAnswered) {
    Alert("wakeup-unanswered", Text(extension),
          "the wake-up call for " + Text(extension) + " at " + IsoText(third).value_or("-") +
              " was not answered (" + Text(eventCode) + ")");
  }
  return rc;
}

std::int32_t Host::PostAlarmAck(const char* kind, const PbxDateTime* when, const PbxDateTime* when2,
                                const char* extension) {
  return Record("alarm acknowledgement", counts_.alarmAcks, [&](const CivilTime& at) {
    return store_.Add(AlarmAckRow{Text(kind), IsoText(when), IsoText(when2), Text(extension)}, at);
  });
}

std::int32_t Host::PostAlarm(const char* kind, const PbxDateTime* now, const PbxDateTime* when,
                             const char* extension, const char* eventCode) {
  const std::optional<EventRow> event = std::exchange(pendingEvent_, std::nullopt);
  const std::int64_t before = counts_.alarms.load();
  const std::int32_t rc = Record("alarm", counts_.alarms, [&](const CivilTime& at) {
    return store_.Add(
        AlarmRow{Text(kind), IsoText(now), IsoText(when), Text(extension), Text(eventCode)}, event,
        at);
  });
  if (counts_.alarms.load() != before && event) {
    ++counts_.events;
    Alert("alarm", Text(extension),
          "alarm " + Text(eventCode) + " at extension " + Text(extension) + " at " +
              IsoText(when).value_or("-"));
  }
  return rc;
}

std::int32_t Host::PostClass(const char* kind, const PbxDateTime* now, const char* extension,
                             const char* classText) {
  return Record("class report", counts_.classReports, [&](const CivilTime& at) {
    return store_.Add(ClassRow{Text(kind), IsoText(now), Text(extension), Text(classText)}, at);
  });
}

// The login is answered like any request: an ACK moves the driver on to the clock
// setting; a NACK or ERR in between is the exchange refusing the password.
void Host::FollowLogin(const std::string& text) {
  if (text == kLoginLine) {
    loginSent_ = true;
  } else if (text == kClockLine) {
    loginSent_ = false;
    loggedIn_ = true;
    refusalShown_ = false;
    phase_ = LinkPhase::kUp;
  } else if (loginSent_ && (text == kNackLine || text == kErrLine)) {
    loginSent_ = false;
    phase_ = LinkPhase::kLoginRefused;
    if (!refusalShown_) {
      refusalShown_ = true;
      Problem("the exchange refused the host login — check " + options_.passwordVariable);
    }
  }
}

// Which sendings of the command in the slot the exchange answered with NACK: a
// command refused at every sending failed; one with a sending unanswered may have
// been applied.
void Host::FollowCommand(const std::string& text) {
  if (text == kNackLine) {
    queue_.NoteNack();
  } else if (text.starts_with(kSentPrefix) && text != kLoginLine && text != kClockLine) {
    queue_.NoteSent();
  }
}

// Log lines give way to records when the disk is nearly full: the free space is
// looked at once a second.
bool Host::LogSpaceLeft() {
  const std::int64_t now = SteadySeconds();
  if (now != spaceCheckedAt_) {
    spaceCheckedAt_ = now;
    const std::optional<std::uint64_t> free = store_.FreeSpace();
    spaceLeft_ = !free || *free >= options_.logReserveBytes;
  }
  return spaceLeft_;
}

void Host::LogDropped(const std::exception_ptr& error) {
  LogDropped(WhatFailed(error));
}

void Host::LogDropped(const std::string& reason) {
  if (logDropShown_) return;
  logDropShown_ = true;
  Problem("cannot store a log line: " + reason, Priority::kWarning);
}

// One log line printed (the ACKs and the polls only when verbose: the records,
// commands and events say what happened) and stored when the line is idle or a
// few dozen lines wait, never in a record's commit, which holds up its ACK. A failure to store it
// drops it: a log line never takes the place of a record.
void Host::Keep(const LogLine& line) {
  if (options_.verbose || !Routine(line.text))
    console_.Line(line.shown, DriverLinePriority(line.text));
  if (storeTrouble_ || !LogSpaceLeft()) {
    if (!logDropShown_) {
      logDropShown_ = true;
      Problem(
          "the operator log is not stored while the database's disk is full or nearly "
          "so; records go first",
          Priority::kWarning);
    }
    return;
  }
  store_.QueueLog(line.at, line.text);
  if (store_.QueuedLogLines() >= kMaxQueuedLogLines) FlushLog();
}

void Host::FlushLog() {
  try {
    const bool any = store_.QueuedLogLines() > 0;
    store_.FlushLog();
    if (any) {
      logDropShown_ = false;
      Stored();
    }
  } catch (...) {
    LogDropped(std::current_exception());
  }
}

void Host::EndRun() {
  FlushLog();
}

// The idle poll pair (twice a second on a quiet link, most of the log otherwise) is
// neither printed nor stored unless verbose: the poll line waits until the next
// line shows whether the exchange had anything.
std::int32_t Host::Log(const PbxDateTime* when, const char* text) {
  try {
    LogLine line{IsoText(when), Text(text), {}};
    line.shown = line.at ? *line.at : std::string(19, '-');
    line.shown[10] = ' ';
    line.shown += "  " + line.text;
    if (!options_.verbose && line.text == kPollLine) {
      if (std::optional<LogLine> unanswered = std::exchange(heldPoll_, std::move(line)))
        Keep(*unanswered);
      return 0;
    }
    if (std::optional<LogLine> poll = std::exchange(heldPoll_, std::nullopt)) {
      if (line.text == kNoRecordsLine) return 0;
      Keep(*poll);
    }
    Keep(line);
    FollowLogin(line.text);
    FollowCommand(line.text);
  } catch (...) {
    LogDropped(std::current_exception());
  }
  return 0;
}

// The driver reports a failing link on every seventh silent pass in a row, and
// "messages arrive again" after every silent stretch, also the second of quiet
// between two polls of an idle link. Only the changes are worth a row.
std::int32_t Host::LinkState(std::int32_t failing) {
  const bool now = failing != 0;
  // A refused login is the answer that matters: the silence while the driver
  // waits to repeat it is no failing link.
  const bool refused = !loggedIn_ && phase_.load() == LinkPhase::kLoginRefused;
  if (refused) {
    phase_ = LinkPhase::kLoginRefused;
  } else if (now) {
    phase_ = LinkPhase::kFailing;
  } else {
    phase_ = loggedIn_ ? LinkPhase::kUp : LinkPhase::kStarting;
  }
  if (now == linkFailing_) return 0;
  linkFailing_ = now;
  try {
    store_.AddLinkState(now, LocalNow());
    Stored();
  } catch (...) {
    Problem("cannot store a link state: " + WhatFailed(std::current_exception()),
            Priority::kWarning);
  }
  return 0;
}

// The driver's port check reopens the port; when that fails the run ends, and the
// runner reopens it with a back-off rather than the driver on every pass.
std::int32_t Host::OpenPort() {
  if (port_.Open().empty()) return 0;
  portLost_ = true;
  return -1;
}

std::int32_t Host::ClosePort() {
  port_.Close();
  return 0;
}

}  // namespace pbx::host
