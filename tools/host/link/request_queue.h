// SPDX-License-Identifier: Apache-2.0
// The host's side of the driver's request slot. GetNextRequest hands out the
// oldest pending command; while that command has not been finished (RequestDone)
// it is the one the driver is repeating, so asking again hands back the same
// command with the repeat count the driver left in the slot. RequestRetried,
// RequestFailed and RequestDone update its row.
//
// The row id travels in the slot's spare1 and spare2 (the driver never touches
// them), so a failure reported again for a command already finished (the port
// could not be reopened) still finds its row.
#pragma once

#include <cstdint>
#include <optional>

#include "host/store/store.h"
#include "pbxdriver/pbxdriver.h"

namespace pbx::host {

class RequestQueue {
 public:
  explicit RequestQueue(Store& store) : store_(store) {}

  // A new run. A command left in the slot by the run before is unconfirmed when it
  // went out, else pending again; the first run also settles the rows a process
  // that ended left sent.
  void BeginRun(const CivilTime& now);
  // The driver's log said the command in the slot went out, or that a NACK came.
  void NoteSent();
  void NoteNack();
  // 0: the slot holds a command; -1: none is pending.
  std::int32_t Next(HostRequest& slot, const CivilTime& now);
  void Retried(const HostRequest& slot);
  void Failed(const char* resultCode, const HostRequest& slot, const CivilTime& now);
  void Done(const HostRequest& slot, const CivilTime& now);

  const std::optional<RequestRow>& current() const { return current_; }

 private:
  Store& store_;
  std::optional<RequestRow> current_;  // delivered and not yet done
  int sendings_ = 0;                   // of current_, as the driver logged them
  int nacks_ = 0;
  bool settled_ = false;  // the rows of an earlier process
};

// Writes a command into the slot as the driver reads it (texts in Windows-1250 are
// plain ASCII digits here). retryCount is the caller's business.
void FillSlot(const RequestRow& row, HostRequest& slot);
// The row id carried by the slot; 0 when it carries none.
std::int64_t SlotRowId(const HostRequest& slot);

}  // namespace pbx::host
