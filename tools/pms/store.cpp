// SPDX-License-Identifier: Apache-2.0
#include "pms/store.h"

namespace pbx::pms {

std::string_view Name(PostingState state) {
  switch (state) {
    case PostingState::kQueued:
      return "queued";
    case PostingState::kSent:
      return "sent";
    case PostingState::kPosted:
      return "posted";
    case PostingState::kRefused:
      return "refused";
    case PostingState::kHeld:
      return "held";
  }
  return "unknown";
}

}  // namespace pbx::pms
