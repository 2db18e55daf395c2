// SPDX-License-Identifier: Apache-2.0
// A file written whole or not at all: a temporary file in the same directory,
// then a rename, so that a reader (a metrics collector, a service manager) never
// reads half a file.
#pragma once

#include <string>

namespace pbx::common {

// Writes text to path through path + ".tmp"; false with the reason otherwise.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error);

}  // namespace pbx::common
