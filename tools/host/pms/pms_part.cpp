// SPDX-License-Identifier: Apache-2.0
#include "host/pms/pms_part.h"

#include "host/pms/pms_status.h"

namespace pbx::host {

// Renders one locked snapshot of the link's view as metrics text.
std::string PmsPart::Metrics() const {
  return PmsMetricsText(link_.View());
}

}  // namespace pbx::host
