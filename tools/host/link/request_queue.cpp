// SPDX-License-Identifier: Apache-2.0
#include "host/link/request_queue.h"

#include <cstring>
#include <string_view>

namespace pbx::host {

namespace {

void CopyText(char (&field)[PBX_TEXT_SIZE], std::string_view text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
}

}  // namespace

void FillSlot(const RequestRow& row, HostRequest& slot) {
  const NewRequest& r = row.request;
  CopyText(slot.code, r.code);
  CopyText(slot.extension, r.extension);
  CopyText(slot.classValue, r.classValue.value_or(""));
  // The wake-up date at midnight, and the wake-up time on that date: the driver
  // sends the time's hour and minute and confirms with the date.
  const std::optional<CivilTime> date = r.wakeupDate ? ParseDate(*r.wakeupDate) : std::nullopt;
  const std::optional<CivilTime> clock = r.wakeupTime ? ParseClock(*r.wakeupTime) : std::nullopt;
  slot.wakeupDate = date ? ToOle(*date) : PbxDateTime{0.0, PBX_DATETIME_INVALID};
  if (date && clock) {
    CivilTime at = *date;
    at.hour = clock->hour;
    at.minute = clock->minute;
    slot.wakeupTime = ToOle(at);
  } else {
    slot.wakeupTime = PbxDateTime{
        0.0, r.code == PBX_REQUEST_SET_WAKEUP ? PBX_DATETIME_INVALID : PBX_DATETIME_VALID};
  }
  const auto id = static_cast<std::uint64_t>(row.id);
  slot.spare1 = static_cast<std::int32_t>(static_cast<std::uint32_t>(id & 0xFFFFFFFFu));
  slot.spare2 = static_cast<std::int32_t>(static_cast<std::uint32_t>(id >> 32));
  slot.awaitingReply = 1;
}

std::int64_t SlotRowId(const HostRequest& slot) {
  const std::uint64_t low = static_cast<std::uint32_t>(slot.spare1);
  const std::uint64_t high = static_cast<std::uint32_t>(slot.spare2);
  return static_cast<std::int64_t>(high << 32 | low);
}

void RequestQueue::BeginRun(const CivilTime& now) {
  if (current_) {
    if (sendings_ > 0) {
      store_.MarkUnconfirmed(current_->id, std::nullopt, now);
    } else {
      store_.Requeue(current_->id);
    }
  }
  current_.reset();
  sendings_ = nacks_ = 0;
  if (!settled_) store_.SettleSent(now);
  settled_ = true;
}

void RequestQueue::NoteSent() {
  if (current_) ++sendings_;
}

void RequestQueue::NoteNack() {
  if (current_) ++nacks_;
}

std::int32_t RequestQueue::Next(HostRequest& slot, const CivilTime& now) {
  if (current_) {
    // The driver timed out on it and counted a repeat: the same command again,
    // retryCount as the driver left it.
    FillSlot(*current_, slot);
    return 0;
  }
  current_ = store_.TakeOldestPending(now);
  sendings_ = nacks_ = 0;
  if (!current_) return -1;
  FillSlot(*current_, slot);
  slot.retryCount = 0;
  return 0;
}

void RequestQueue::Retried(const HostRequest& slot) {
  if (const std::int64_t id = SlotRowId(slot); id != 0) store_.SetRetries(id, slot.retryCount);
}

// A failure reported again for a command already finished (the port could not be
// reopened) leaves its row as the first report made it.
void RequestQueue::Failed(const char* resultCode, const HostRequest& slot, const CivilTime& now) {
  const std::int64_t id = SlotRowId(slot);
  if (id == 0 || !current_ || current_->id != id) return;
  const std::string_view code = resultCode != nullptr ? resultCode : "";
  store_.SetRetries(id, slot.retryCount);
  if (code == PBX_RESULT_NO_ANSWER && !(sendings_ > 0 && nacks_ >= sendings_)) {
    store_.MarkUnconfirmed(id, code, now);
  } else {
    store_.MarkFailed(id, code, now);
  }
}

void RequestQueue::Done(const HostRequest& slot, const CivilTime& now) {
  const std::int64_t id = SlotRowId(slot);
  if (current_ && current_->id == id) current_.reset();
  if (id != 0) store_.MarkDone(id, now);
}

}  // namespace pbx::host
