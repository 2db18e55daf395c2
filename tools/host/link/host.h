// SPDX-License-Identifier: Apache-2.0
// The host side of the driver's HostInterface: every callback, on the driver's
// thread. The serial callbacks go to the SerialPort, the request callbacks to the
// RequestQueue, every record into the Store, the log to the Console and the Store.
//
// No exception leaves a callback. A record that cannot be stored is refused and the
// host asks to stop, so the driver answers NACK and the exchange keeps the record
// for the next run; everything else that fails is reported on the console.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/link/request_queue.h"
#include "host/service/console.h"
#include "host/store/store.h"
#include "pbxdriver/pbxdriver.h"
#include "serial/serial_port.h"

namespace pbx::host {

// The settings the driver reads from HostInterface.
struct DriverSettings {
  int maxRetries = 20;
  int responseTimeout = 5;  // seconds
  bool hostRequestsEnabled = true;
  int portNumber = 1;  // only names the driver's trace file
};

// How the host shows and keeps what the driver says.
struct HostOptions {
  // Also print the lines of every packet's round (the ACKs sent and received,
  // the polls), which are stored either way; and print and store the idle poll
  // pair (the collect request answered by "no new records", twice a second on a
  // quiet link), which otherwise is neither.
  bool verbose = false;
  // The environment variable the login password comes from, named when the
  // exchange refuses the login.
  std::string passwordVariable = "PBX_HOST_PASSWORD";
  // Below this many bytes free on the database's filesystem, log lines are no
  // longer stored, so that the space left goes to records.
  std::uint64_t logReserveBytes = 4u << 20;
  // Rates every call record as it is stored; none: calls are stored without a charge.
  std::shared_ptr<const Tariff> tariff;
};

enum class LinkPhase {
  kStarting,      // a run began; the host is not logged in yet
  kUp,            // the exchange took the host login and answers
  kLoginRefused,  // the exchange answers the host login with a refusal
  kFailing,       // the driver reported that the exchange does not answer
  kRestarting,    // Run returned; the next run comes after a pause
  kPortClosed,    // the port cannot be opened, or went away
  kStoreFailed,   // the database cannot be written: the link pauses
  kStopped,
};

const char* PhaseName(LinkPhase phase);

// The priority of one of the driver's log lines (UTF-8) in the journal: its
// failures as errors, the link's troubles as warnings, the idle poll as debug,
// everything else (records, commands, the link's progress) as information.
Priority DriverLinePriority(std::string_view line);

// Something for the operator's event command (alerts.h).
struct AlertEvent {
  std::string kind;
  std::string extension;
  std::string time;  // ISO 8601, local
  std::string text;
};

struct SessionCounts {
  std::atomic<std::int64_t> calls{0};
  std::atomic<std::int64_t> wakeups{0};
  std::atomic<std::int64_t> roomStatus{0};
  std::atomic<std::int64_t> alarms{0};
  std::atomic<std::int64_t> alarmAcks{0};
  std::atomic<std::int64_t> classReports{0};
  std::atomic<std::int64_t> events{0};
  std::atomic<std::int64_t> requestsDone{0};
  std::atomic<std::int64_t> requestsFailed{0};
  std::atomic<std::int64_t> requestsUnconfirmed{0};
  std::atomic<std::int64_t> runs{0};
  // Records the exchange sent again (its ACK was lost) and stored only once.
  std::atomic<std::int64_t> copies{0};
  // Records that could not be stored, each stretch of failures once.
  std::atomic<std::int64_t> storeFailures{0};
  // When the last record was taken, and the last byte came from the exchange
  // (Unix seconds); 0: none yet.
  std::atomic<std::int64_t> lastRecordUnix{0};
  std::atomic<std::int64_t> lastAnswerUnix{0};
};

class Host {
 public:
  Host(Store& store, SerialPort& port, Console& console, const DriverSettings& settings,
       int readTimeoutMs, HostOptions options = {});
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  HostInterface* block() { return &block_; }

  // Before each call of Run: a command left in the slot is settled (host.cpp).
  void BeginRun();
  // After each: the log lines still waiting are stored.
  void EndRun();
  void RequestStop();
  bool stopping() const { return stop_.load(); }
  // A record could not be stored: the run is ended so that the exchange keeps it.
  bool storeFailed() const { return storeFailed_.load(); }
  void ClearStoreFailure() { storeFailed_ = false; }
  // The database takes a write again: records and log lines are stored again.
  // False (and nothing changes) while it does not.
  bool StoreWritable();
  // The port went away during the run, or the driver could not reopen it: the run
  // is ended and the runner reopens it with a back-off.
  bool portLost() const { return portLost_.load(); }
  void ClearPortLoss() { portLost_ = false; }
  // Waits up to ms, or less when a stop is requested; false when stopping.
  bool Pause(int ms);
  // The link thread's sign of life for a service watchdog, in steady-clock
  // milliseconds: every read, write and stop question of a run moves it to now, a
  // pause between runs to its end. A driver thread that hangs leaves it behind.
  std::int64_t aliveUntilMs() const { return aliveUntilMs_.load(); }

  LinkPhase phase() const { return phase_.load(); }
  void SetPhase(LinkPhase phase) { phase_ = phase; }
  const SessionCounts& counts() const { return counts_; }
  // The tariff that rates the calls stored from now on; the desk swaps it while
  // the link runs, so it is read and replaced under a lock.
  std::shared_ptr<const Tariff> tariff() const {
    std::lock_guard lock(tariffMutex_);
    return options_.tariff;
  }
  void UseTariff(std::shared_ptr<const Tariff> tariff) {
    std::lock_guard lock(tariffMutex_);
    options_.tariff = std::move(tariff);
  }
  std::vector<StatusField> StatusFields() const;
  std::string StatusLine() const { return FullStatus(StatusFields()); }

  // Called on the driver's thread after every row written, log lines included
  // (tests wait on it).
  std::function<void()> onStored;
  // Called on the runner's thread before each write probe of a paused link (tests
  // free the space there, on the thread that owns the connection).
  std::function<void()> onStoreProbe;
  // Called on the driver's thread for the events a record or a command raises: a
  // command that failed, a wake-up call not answered, an alarm (not for a copy of
  // a record already stored).
  std::function<void(const AlertEvent&)> onAlert;

  // The callbacks' work, public for the static trampolines.
  std::int32_t GetNextRequest(HostRequest* slot);
  std::int32_t RequestRetried(HostRequest* slot);
  std::int32_t RequestDone(HostRequest* slot);
  std::int32_t RequestFailed(const char* resultCode, HostRequest* slot);
  std::int32_t SetLineControl(std::int32_t level);
  std::int32_t ReadByte(std::uint8_t* byte);
  std::int32_t WriteBytes(const std::uint8_t* bytes, std::int32_t count);
  std::int32_t StopRequested();
  std::int32_t WakeupEvent(const char* extension, const PbxDateTime* now, const char* eventCode);
  std::int32_t PostCallRecord(std::int32_t kind, const PbxDateTime* callDate,
                              const PbxDateTime* start, const PbxDateTimeSpan* duration,
                              const char* extension, std::int32_t meterPulses, std::int32_t zero1,
                              std::int32_t zero2, const char* calledNumber);
  std::int32_t PostRoomStatus(const char* kind, const PbxDateTime* when, const PbxDateTime* when2,
                              const char* extension, const char* status1, const char* status2);
  std::int32_t PostWakeup(const char* kind, const PbxDateTime* first, const PbxDateTime* second,
                          const char* extension, const PbxDateTime* third, const char* eventCode);
  std::int32_t PostAlarmAck(const char* kind, const PbxDateTime* when, const PbxDateTime* when2,
                            const char* extension);
  std::int32_t AlarmEvent(const char* extension, const PbxDateTime* when, const char* eventCode);
  std::int32_t PostAlarm(const char* kind, const PbxDateTime* now, const PbxDateTime* when,
                         const char* extension, const char* eventCode);
  std::int32_t PostClass(const char* kind, const PbxDateTime* now, const char* extension,
                         const char* classText);
  std::int32_t Log(const PbxDateTime* when, const char* text);
  std::int32_t LinkState(std::int32_t failing);
  std::int32_t OpenPort();
  std::int32_t ClosePort();

 private:
  // Runs a record's storing; a failure refuses the record and asks to stop.
  template <typename F>
  std::int32_t Record(const char* what, std::atomic<std::int64_t>& counter, F&& store);
  void Problem(const std::string& text, Priority priority = Priority::kError);
  void Stored();
  void Alert(const std::string& kind, const std::string& extension, const std::string& text);
  struct LogLine {
    std::optional<std::string> at;
    std::string text;
    std::string shown;  // with its time, as printed
  };
  void Keep(const LogLine& line);
  void LogDropped(const std::exception_ptr& error);
  void LogDropped(const std::string& reason);
  void FlushLog();
  void FollowLogin(const std::string& line);
  void FollowCommand(const std::string& line);
  std::int32_t HoldEvent(EventRow event);
  bool LogSpaceLeft();

  Store& store_;
  SerialPort& port_;
  Console& console_;
  RequestQueue queue_;
  HostInterface block_{};
  int readTimeoutMs_;

  HostOptions options_;
  mutable std::mutex tariffMutex_;  // guards options_.tariff

  std::atomic<bool> stop_{false};
  // When the stop was asked, in steady-clock milliseconds: writes still go out for
  // a moment, so the run can answer its last record and send the link end.
  std::atomic<std::int64_t> stopAskedMs_{0};
  std::atomic<std::int64_t> aliveUntilMs_{0};
  void Beat();
  std::atomic<bool> storeFailed_{false};
  std::atomic<bool> portLost_{false};
  bool storeTrouble_ = false;  // a write failed and none has succeeded since
  bool loginSent_ = false;     // the login went out and has no answer yet
  bool loggedIn_ = false;
  bool refusalShown_ = false;
  // A poll line, printed and stored only when "no new records" does not follow.
  std::optional<LogLine> heldPoll_;
  std::int64_t spaceCheckedAt_ = -1;
  bool spaceLeft_ = true;
  bool logDropShown_ = false;
  std::atomic<LinkPhase> phase_{LinkPhase::kStarting};
  SessionCounts counts_;
  bool lineControlWarned_ = false;
  bool linkFailing_ = false;              // as last stored in link_states
  std::optional<EventRow> pendingEvent_;  // raised by the driver, its record to come

  std::mutex pauseMutex_;
  std::condition_variable pauseWake_;
};

}  // namespace pbx::host
