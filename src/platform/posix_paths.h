// SPDX-License-Identifier: Apache-2.0
// Paths on POSIX systems: where the executable lives, found through
// /proc/self/exe.
#pragma once

#include <string>

namespace pbx {

// The whole target of a symbolic link, however long; empty when it cannot be
// read.
std::string ReadLinkTarget(const char* link);

// The directory of a path: without its last '/' and what follows it; "/" for a
// file in the root directory; "." for a path with no '/' at all (or none known).
std::string DirectoryOf(std::string path);

}  // namespace pbx
