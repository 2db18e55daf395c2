// SPDX-License-Identifier: Apache-2.0
// What a file given to pbxtrace is: a trace, a dump file, or something else, said in
// words a technician understands ("an ELF program", "text, but no line of it is a trace
// line"). A file is a trace when one line of it reads as a trace line, and a dump file
// when one entry of it reads as a dump entry; both are looked for from the start, so a
// damaged beginning does not hide what the file is.
#pragma once

#include <istream>
#include <string>

namespace pbxtrace {

enum class FileKind { kTrace, kDump, kEmpty, kOther };

struct Identity {
  FileKind kind = FileKind::kOther;
  std::string looksLike;  // for kEmpty and kOther: "empty", "an ELF program", ...
};

// The stream is read as far as needed (to its end for a file that is neither).
Identity IdentifyTrace(std::istream& in);
Identity IdentifyDump(std::istream& in);
// What a file that is neither looks like, from its first bytes.
std::string LooksLike(std::istream& in);

}  // namespace pbxtrace
