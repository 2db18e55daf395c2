// SPDX-License-Identifier: Apache-2.0
// The TLS certificate and key of the front desk, given to `run`.
#pragma once

#include <string>

namespace pbx::host {

struct TlsFiles {
  std::string certificate;  // PEM
  std::string privateKey;   // PEM, without a passphrase
};

}  // namespace pbx::host
