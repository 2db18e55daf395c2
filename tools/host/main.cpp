// SPDX-License-Identifier: Apache-2.0
#include <cstdlib>
#include <iostream>
#include <memory>

#include "cli.h"
#include "console.h"

int main(int argc, char** argv) {
  // Into the journal, pbxhost's own lines on stderr carry their priority too.
  std::unique_ptr<pbx::host::JournalLines> journal;
  std::streambuf* stderrBuffer = std::cerr.rdbuf();
  if (pbx::host::IsJournalStream(2, std::getenv("JOURNAL_STREAM"))) {
    journal = std::make_unique<pbx::host::JournalLines>(stderrBuffer);
    std::cerr.rdbuf(journal.get());
  }
  pbx::host::CliEnvironment env{std::cout, std::cerr};
  const int code = pbx::host::Main(argc, argv, env);
  std::cerr.rdbuf(stderrBuffer);
  return code;
}
