// SPDX-License-Identifier: Apache-2.0
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "host/cli/cli.h"
#include "host/service/console.h"

int main(int argc, char** argv) {
  // Call records are personal data: what pbxhost and the driver write (the
  // database and its -wal and -shm, the traces, the dump files, the lock files)
  // is for its user and group only.
  ::umask(027);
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
