// SPDX-License-Identifier: Apache-2.0
// The Win32 table against the real system (under Wine in CI). In the 32-bit
// build this program lives in a directory whose path is longer than MAX_PATH,
// so the executable's directory has to be read whole.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace pbx {
namespace {

const Platform& Win32() {
  return SystemPlatform();
}

std::string ModulePathTheLongWay() {
  std::string path(65536, '\0');
  const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path;
}

TEST(Win32Platform, ExecutableDirectory_IsTheModulePathCutAtTheLastBackslash) {
  const std::string exe = ModulePathTheLongWay();
  const std::string directory = Win32().executableDirectory();
  EXPECT_EQ(directory, exe.substr(0, exe.rfind('\\')));
  EXPECT_NE(directory.back(), '\\');
  // Found once: the same text every time.
  EXPECT_EQ(Win32().executableDirectory(), Win32().executableDirectory());
}

#if PBX_EXE_PATH_PAST_MAX_PATH
TEST(Win32Platform, ExecutableDirectory_PathLongerThanMaxPath_IsReadWhole) {
  const std::string exe = ModulePathTheLongWay();
  ASSERT_GT(exe.size(), static_cast<std::size_t>(MAX_PATH)) << exe;
  EXPECT_EQ(std::string(Win32().executableDirectory()), exe.substr(0, exe.rfind('\\')));
}
#endif

TEST(Win32Platform, PathSeparator_IsBackslash) {
  EXPECT_EQ(Win32().pathSeparator, '\\');
}

TEST(Win32Platform, LocalNow_IsTheLocalClockInWholeSeconds) {
  SYSTEMTIME before{};
  GetLocalTime(&before);
  const DateParts now = Win32().localNow();
  SYSTEMTIME after{};
  GetLocalTime(&after);
  const auto same = [&](const SYSTEMTIME& t) {
    return now.year == t.wYear && now.month == t.wMonth && now.day == t.wDay &&
           now.hour == t.wHour && now.minute == t.wMinute && now.second == t.wSecond;
  };
  EXPECT_TRUE(same(before) || same(after));
}

// Files in a directory of the test's own, emptied before each test.
class Win32FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateDirectoryA(kDir, nullptr);
    DeleteFileA(path_.c_str());
  }
  void TearDown() override { DeleteFileA(path_.c_str()); }

  static void Put(const std::string& path, const std::string& text) {
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
  }
  static std::string Contents(const std::string& path) {
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "(missing)";
    std::string text(4096, '\0');
    DWORD read = 0;
    ReadFile(h, text.data(), static_cast<DWORD>(text.size()), &read, nullptr);
    CloseHandle(h);
    text.resize(read);
    return text;
  }
  // Opens, moves to the end, writes and closes: one entry, as the driver does.
  static bool Append(const std::string& path, const std::string& text) {
    const FileHandle f = Win32().openShared(path.c_str());
    if (f == kNoFile) return false;
    const bool ok = Win32().seekEnd(f) && Win32().write(f, text.data(), text.size());
    Win32().close(f);
    return ok;
  }

  static constexpr const char* kDir = "win32-platform-files";
  const std::string path_ = std::string(kDir) + "\\entry.txt";
};

TEST_F(Win32FileTest, OpenShared_MissingFile_IsCreated) {
  ASSERT_TRUE(Append(path_, "first\r\n"));
  EXPECT_EQ(Contents(path_), "first\r\n");
}

TEST_F(Win32FileTest, OpenShared_ExistingFile_IsAppendedToNeverTruncated) {
  Put(path_, "kept\r\n");
  ASSERT_TRUE(Append(path_, "one\r\n"));
  ASSERT_TRUE(Append(path_, "two\r\n"));
  EXPECT_EQ(Contents(path_), "kept\r\none\r\ntwo\r\n");
}

TEST_F(Win32FileTest, OpenShared_FileOpenElsewhere_IsSharedForReadingAndWriting) {
  Put(path_, "a");
  const FileHandle first = Win32().openShared(path_.c_str());
  ASSERT_NE(first, kNoFile);
  const HANDLE reader = CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  // A second writer appends while the first is still open; each moves to the end.
  ASSERT_TRUE(Append(path_, "b"));
  EXPECT_TRUE(Win32().seekEnd(first));
  EXPECT_TRUE(Win32().write(first, "c", 1));
  Win32().close(first);
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  EXPECT_EQ(Contents(path_), "abc");
}

TEST_F(Win32FileTest, OpenShared_TwoWritersAtTheSameEnd_NeitherOverwritesTheOther) {
  // Both move to the end before either writes, as two ports writing PACKET.TRC at
  // the same moment do; the handles append, so both entries stay whole.
  Put(path_, "kept\r\n");
  const FileHandle first = Win32().openShared(path_.c_str());
  const FileHandle second = Win32().openShared(path_.c_str());
  ASSERT_NE(first, kNoFile);
  ASSERT_NE(second, kNoFile);
  EXPECT_TRUE(Win32().seekEnd(first));
  EXPECT_TRUE(Win32().seekEnd(second));
  EXPECT_TRUE(Win32().write(first, "first\r\n", 7));
  EXPECT_TRUE(Win32().write(second, "second\r\n", 8));
  Win32().close(first);
  Win32().close(second);
  EXPECT_EQ(Contents(path_), "kept\r\nfirst\r\nsecond\r\n");
}

TEST_F(Win32FileTest, OpenShared_DirectoryMissing_ReturnsNoFile) {
  EXPECT_EQ(Win32().openShared("no-such-directory\\entry.txt"), kNoFile);
}

TEST_F(Win32FileTest, Write_ManyBytes_AreAllWritten) {
  const std::string big(3000, 'x');
  ASSERT_TRUE(Append(path_, big));
  EXPECT_EQ(Contents(path_), big);
}

struct EnvironmentCase {
  const char* name;
  const char* value;  // null: not set
};

constexpr EnvironmentCase kEnvironmentCases[] = {
    {"PBX_TEST_UNSET", nullptr},
    {"PBX_TEST_EMPTY", ""},
    {"PBX_TEST_SHORT", "HOTEL42"},
    {"PBX_TEST_EXACT_BUFFER", "0123456789012345678901234567890123456789012345678901234567890123"},
};

class Win32EnvironmentTest : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(Win32EnvironmentTest, Environment_Setting_ReadsAsSet) {
  const EnvironmentCase& c = GetParam();
  SetEnvironmentVariableA(c.name, c.value);
  const char* read = Win32().environment(c.name);
  if (c.value == nullptr) {
    EXPECT_EQ(read, nullptr);
  } else {
    ASSERT_NE(read, nullptr);
    EXPECT_STREQ(read, c.value);
  }
  SetEnvironmentVariableA(c.name, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, Win32EnvironmentTest, ::testing::ValuesIn(kEnvironmentCases));

TEST(Win32Platform, Environment_LongValue_GrowsTheBufferAndReadsWhole) {
  const std::string value(5000, 'v');
  SetEnvironmentVariableA("PBX_TEST_LONG", value.c_str());
  const char* read = Win32().environment("PBX_TEST_LONG");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(std::string(read), value);
  // A shorter value afterwards is not followed by the rest of the longer one.
  SetEnvironmentVariableA("PBX_TEST_LONG", "short");
  EXPECT_STREQ(Win32().environment("PBX_TEST_LONG"), "short");
  SetEnvironmentVariableA("PBX_TEST_LONG", nullptr);
}

TEST(Win32Platform, Environment_OtherThread_DoesNotOverwriteThisThreadsText) {
  SetEnvironmentVariableA("PBX_TEST_MINE", "mine");
  SetEnvironmentVariableA("PBX_TEST_THEIRS", "theirs");
  const char* mine = Win32().environment("PBX_TEST_MINE");
  std::string theirs;
  std::thread other([&] { theirs = Win32().environment("PBX_TEST_THEIRS"); });
  other.join();
  EXPECT_EQ(theirs, "theirs");
  EXPECT_STREQ(mine, "mine");
  SetEnvironmentVariableA("PBX_TEST_MINE", nullptr);
  SetEnvironmentVariableA("PBX_TEST_THEIRS", nullptr);
}

TEST(Win32Platform, Allocate_AnySize_GivesAWritableBlock) {
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
    void* block = Win32().allocate(bytes);
    ASSERT_NE(block, nullptr) << bytes;
    std::memset(block, 0xAB, bytes);
    Win32().release(block);
  }
  Win32().release(nullptr);  // nothing to release
}

}  // namespace
}  // namespace pbx
