// SPDX-License-Identifier: Apache-2.0
#include "host/service/metrics.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "temp_dir.h"

namespace pbx::host {
namespace {

// Checks the metrics text rendered from a snapshot and the replacement of a file on disk. The
// first test fills a snapshot by hand and looks for whole pieces of text, so the order of the
// families is not fixed by it. The second writes the same path twice, reads it back, then tries a
// folder that does not exist.
TEST(Metrics, Text_EveryFamilyWithItsTypeAndTheLastRecordOnlyOnceThereIsOne) {
  MetricsSnapshot m;
  m.linkUp = true;
  m.rows.calls = 12;
  m.rows.alarms = 2;
  m.rows.copies = 3;
  m.rows.done = 4;
  m.rows.failed = 1;
  m.rows.pending = 5;
  m.runs = 2;
  const std::string text = MetricsText(m);
  // Each piece ends in a newline, so a value has to match to its last digit: 12 would not pass as
  // 120. Counters left at zero, such as the class records, must still be printed.
  for (const char* line :
       {"# TYPE pbxhost_link_up gauge\npbxhost_link_up 1\n",
        "# TYPE pbxhost_records_total counter\n", "pbxhost_records_total{kind=\"call\"} 12\n",
        "pbxhost_records_total{kind=\"alarm\"} 2\n", "pbxhost_records_total{kind=\"class\"} 0\n",
        "pbxhost_duplicates_total 3\n", "pbxhost_commands_total{result=\"done\"} 4\n",
        "pbxhost_commands_total{result=\"failed\"} 1\n", "pbxhost_commands_pending 5\n",
        "pbxhost_runs_total 2\n", "pbxhost_store_failures_total 0\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(text.find("pbxhost_last_record_timestamp_seconds"), std::string::npos);
  m.lastRecordUnix = 1766545200;
  EXPECT_NE(MetricsText(m).find("pbxhost_last_record_timestamp_seconds 1766545200\n"),
            std::string::npos);
}

TEST(Metrics, WriteFileAtomically_ReplacesTheFileWholeAndLeavesNoTemporary) {
  test::TempDir dir;
  const std::string path = dir.File("pbxhost.prom");
  std::string error;
  ASSERT_TRUE(WriteFileAtomically(path, "old\n", error)) << error;
  ASSERT_TRUE(WriteFileAtomically(path, "new\n", error)) << error;
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_EQ(text.str(), "new\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_FALSE(WriteFileAtomically(dir.File("no/such/dir/m.prom"), "x\n", error));
  // The message names the temporary path, the one written before the real file is touched.
  EXPECT_NE(error.find("no/such/dir/m.prom.tmp"), std::string::npos) << error;
}

}  // namespace
}  // namespace pbx::host
