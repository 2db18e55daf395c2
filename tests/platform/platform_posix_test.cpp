// SPDX-License-Identifier: Apache-2.0
// The POSIX table against the real system: appending files, failing writes, and
// where the executable is found.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "platform/posix_paths.h"

namespace pbx {
namespace {

namespace fs = std::filesystem;

class PosixFiles : public ::testing::Test {
 protected:
  PosixFiles() {
    dir_ = fs::temp_directory_path() / ("pbx-posix-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  ~PosixFiles() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  fs::path dir_;
};

TEST_F(PosixFiles, TwoWritersPositionedAtTheSameEnd_NeitherOverwritesTheOther) {
  // Two runs move to the end of the same file before either writes, as two ports
  // writing PACKET.TRC at the same moment do.
  const Platform& os = SystemPlatform();
  const std::string path = Path("PACKET.TRC");
  const FileHandle first = os.openShared(path.c_str());
  const FileHandle second = os.openShared(path.c_str());
  ASSERT_NE(first, kNoFile);
  ASSERT_NE(second, kNoFile);
  ASSERT_TRUE(os.seekEnd(first));
  ASSERT_TRUE(os.seekEnd(second));
  ASSERT_TRUE(os.write(first, "first entry\r\n", 13));
  ASSERT_TRUE(os.write(second, "second entry\r\n", 14));
  os.close(first);
  os.close(second);
  EXPECT_EQ(Read(path), "first entry\r\nsecond entry\r\n");

  // An existing file is never truncated.
  const FileHandle third = os.openShared(path.c_str());
  ASSERT_TRUE(os.write(third, "third\r\n", 7));
  os.close(third);
  EXPECT_EQ(Read(path), "first entry\r\nsecond entry\r\nthird\r\n");
}

TEST_F(PosixFiles, WriteToAFullDevice_Fails) {
  const Platform& os = SystemPlatform();
  const FileHandle full = os.openShared("/dev/full");
  ASSERT_NE(full, kNoFile);
  EXPECT_FALSE(os.write(full, "x", 1));
  os.close(full);
}

TEST_F(PosixFiles, OpenInAMissingDirectory_Fails) {
  EXPECT_EQ(SystemPlatform().openShared(Path("missing/PACKET.TRC").c_str()), kNoFile);
}

TEST(PosixPaths, DirectoryOf_EveryShapeOfPath) {
  const std::string deep = "/" + std::string(300, 'd') + "/pbxhost";
  const struct {
    std::string path;
    std::string directory;
  } kCases[] = {
      {"/usr/bin/pbxhost", "/usr/bin"},
      {"/pbxhost", "/"},  // an executable in the root directory
      {"pbxhost", "."},
      {"", "."},  // the path could not be read
      {deep, "/" + std::string(300, 'd')},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(DirectoryOf(c.path), c.directory) << c.path;
}

TEST_F(PosixFiles, ReadLinkTarget_LongerThanTheFirstBuffer_IsReadWhole) {
  const std::string target = "/opt/" + std::string(600, 'x') + "/pbxhost";
  const std::string link = Path("exe");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(ReadLinkTarget(link.c_str()), target);
  EXPECT_EQ(ReadLinkTarget(Path("no-such-link").c_str()), "");
}

TEST(PosixPaths, ExecutableDirectory_IsThatOfThisProgram) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(std::string(SystemPlatform().executableDirectory()), self.parent_path().string());
}

}  // namespace
}  // namespace pbx
