// SPDX-License-Identifier: Apache-2.0
#include "host/service/console.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "host/link/link_runner.h"

namespace pbx::host {
namespace {

// Checks how status fields are fitted to a width, how the console writes to a plain stream and to
// the systemd journal, and how retry waits grow. The fields below feed both the fitting test and
// the console tests. Each has a long text, a short one and a rank: the higher the rank, the sooner
// the field is dropped, and rank 0 stays.
const std::vector<StatusField> kFields = {
    {"link NOT ANSWERING", "NOT ANSWERING", 0},
    {"calls 1234", "calls 1234", 1},
    {"wake-ups 5", "wk 5", 3},
    {"room status 17", "room 17", 2},
    {"commands done 3, failed 1", "done 3 failed 1", 2},
};

struct FitCase {
  std::size_t width;
  std::string line;
};

// The long line takes 89 characters, so 79 forces the short words, which take 53. At 50 the field
// of rank 3 goes, leaving 48. At 40 one of the two fields of rank 2 goes, the room status before
// the commands, and the rest fits exactly; 24 and 13 are exact fits as well.
TEST(Console, FitStatus_NarrowerTerminals_ShortWordsFirstThenDropTheLeastNeeded) {
  const FitCase cases[] = {
      {200,
       "link NOT ANSWERING | calls 1234 | wake-ups 5 | room status 17 | commands done 3, failed 1"},
      {79, "NOT ANSWERING calls 1234 wk 5 room 17 done 3 failed 1"},
      {50, "NOT ANSWERING calls 1234 room 17 done 3 failed 1"},
      {40, "NOT ANSWERING calls 1234 done 3 failed 1"},
      {24, "NOT ANSWERING calls 1234"},
      {13, "NOT ANSWERING"},
      {7, "NOT ANS"},  // the state is never dropped, only cut as a last resort
  };
  for (const FitCase& c : cases) {
    const std::string line = FitStatus(kFields, c.width);
    EXPECT_EQ(line, c.line) << c.width;
    EXPECT_LE(line.size(), c.width);
  }
}

TEST(Console, NotATerminal_PrintsLinesButNeverAStatusLine) {
  char* text = nullptr;
  std::size_t size = 0;
  // The stream writes to memory it allocates itself. The pointer and size are good to read once it
  // is closed, and the caller frees the buffer.
  std::FILE* journal = open_memstream(&text, &size);
  {
    // The inner scope destroys the console before its stream is closed.
    Console console(journal);
    console.Status(kFields);
    console.Line("pbxhost: a line");
    console.Flush();
    console.Status(kFields);
  }
  std::fclose(journal);
  EXPECT_EQ(std::string(text, size), "pbxhost: a line\n");
  std::free(text);
}

// "<device>:<inode>" of an open file, as systemd writes JOURNAL_STREAM.
std::string StreamName(std::FILE* file, long long inodeOffset = 0) {
  struct stat info {};
  fstat(fileno(file), &info);
  // An offset other than 0 gives a well-formed name that belongs to a different inode.
  return std::to_string(info.st_dev) + ":" +
         std::to_string(static_cast<long long>(info.st_ino) + inodeOffset);
}

// The whole setting must match: one extra character at either end is refused, as is a null
// pointer, which is what getenv gives for an unset variable.
TEST(Console, IsJournalStream_OnlyTheStreamItNames) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  struct Case {
    std::string setting;
    bool journal;
  };
  const Case kCases[] = {
      {StreamName(file), true},
      {StreamName(file, 1), false},
      {StreamName(file) + "x", false},
      {"", false},
      {"journal", false},
      {std::string(":").append(StreamName(file)), false},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(IsJournalStream(fileno(file), c.setting.c_str()), c.journal) << c.setting;
  EXPECT_FALSE(IsJournalStream(fileno(file), nullptr));
  std::fclose(file);
}

TEST(Console, Journal_EveryLineCarriesItsPriorityAndThereIsNoStatusLine) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    // Naming the stream's own file makes the console treat it as the journal. A line without a
    // priority then gets <6>, the syslog level for information.
    Console console(file, StreamName(file).c_str());
    EXPECT_TRUE(console.journal());
    EXPECT_FALSE(console.terminal());
    console.Status(kFields);
    console.Line("pbxhost: cannot store the call record", Priority::kError);
    console.Line("call record");
    console.Line("Istek vremena za odgovor", Priority::kWarning);
    console.Line("Nema novih zapisa", Priority::kDebug);
    console.Flush();
  }
  // C requires a reposition between writing to a stream and reading from it.
  std::rewind(file);
  char text[256] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
  EXPECT_EQ(std::string(text, n),
            "<3>pbxhost: cannot store the call record\n<6>call record\n"
            "<4>Istek vremena za odgovor\n<7>Nema novih zapisa\n");
  std::fclose(file);
}

// After 16000 the next doubling would be 32000, which is cut to the ceiling of 30000 and stays
// there.
TEST(Backoff, Waits_DoubleFromTheFirstToTheCeilingAndStartOverAfterReset) {
  Backoff backoff(1000, 30000);
  std::vector<int> waits;
  for (int i = 0; i < 7; ++i)
    waits.push_back(backoff.Next());
  EXPECT_EQ(waits, (std::vector<int>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  backoff.Reset();
  EXPECT_EQ(backoff.Next(), 1000);
}

}  // namespace
}  // namespace pbx::host
