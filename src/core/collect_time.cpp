#include "core/collect_time.h"

#include <atomic>

namespace pbx {
namespace {

// Always a valid date-time read from the clock, so the value alone is kept; one
// atomic word, so two runs on two ports never tear it.
std::atomic<double> lastCollect{0.0};
static_assert(std::atomic<double>::is_always_lock_free, "no lock and no libatomic");

}  // namespace

PbxDateTime LastCollectTime() {
  return {lastCollect.load(std::memory_order_relaxed), PBX_DATETIME_VALID};
}

void SetLastCollectTime(const PbxDateTime& when) {
  lastCollect.store(when.value, std::memory_order_relaxed);
}

}  // namespace pbx
