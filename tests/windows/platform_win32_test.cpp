// SPDX-License-Identifier: Apache-2.0
// The Win32 table against the real system (under Wine in CI). In the 32-bit
// build this program lives in a directory whose path is longer than MAX_PATH,
// so the executable's directory has to be read whole.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "trace/trace.h"
#include "trace/trace_run.h"

namespace pbx {
namespace {

const Platform& Win32() {
  return SystemPlatform();
}

std::wstring WideModulePath() {
  std::wstring path(65536, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path;
}

std::string Utf8(const std::wstring& wide) {
  std::string text(wide.size() * 3, '\0');
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                    text.data(), static_cast<int>(text.size()), nullptr, nullptr);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::string ModulePathTheLongWay() {
  std::string path(65536, '\0');
  const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path;
}

TEST(Win32Platform, ExecutableDirectory_IsTheModulePathCutAtTheLastBackslash) {
  const std::string exe = Utf8(WideModulePath());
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
  const std::string utf8 = Utf8(WideModulePath());
  EXPECT_EQ(std::string(Win32().executableDirectory()), utf8.substr(0, utf8.rfind('\\')));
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

// A viewer that opened the file for reading and shares it only with readers.
HANDLE HoldForReading(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST_F(Win32FileTest, OpenShared_FileHeldWithoutWriteSharing_FailsUntilLetGo) {
  Put(path_, "kept\r\n");
  const HANDLE viewer = HoldForReading(path_);
  ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(Append(path_, "lost\r\n"));
  CloseHandle(viewer);
  EXPECT_TRUE(Append(path_, "after\r\n"));
  EXPECT_EQ(Contents(path_), "kept\r\nafter\r\n");
}

// Shared for deleting: a program that renames or deletes the file while the
// driver has it open succeeds, and the driver's write goes to the file it opened.
TEST_F(Win32FileTest, OpenShared_FileRenamedOrDeletedWhileOpen_BothSucceed) {
  const std::string renamed = std::string(kDir) + "\\renamed.txt";
  DeleteFileA(renamed.c_str());
  const FileHandle f = Win32().openShared(path_.c_str());
  ASSERT_NE(f, kNoFile);
  EXPECT_TRUE(MoveFileA(path_.c_str(), renamed.c_str())) << GetLastError();
  EXPECT_TRUE(Win32().write(f, "moved", 5));
  Win32().close(f);
  EXPECT_EQ(Contents(renamed), "moved");

  const FileHandle g = Win32().openShared(renamed.c_str());
  ASSERT_NE(g, kNoFile);
  EXPECT_TRUE(DeleteFileA(renamed.c_str())) << GetLastError();
  Win32().close(g);
  EXPECT_EQ(Contents(renamed), "(missing)");
}

// A viewer holds the day's trace without write sharing while the run traces ten
// packets: those lines are lost, the ten before and the ten after are kept, and
// the operator log has one line for the whole stretch.
TEST_F(Win32FileTest, Trace_HeldByAViewer_LosesOnlyItsStretchAndLogsItOnce) {
  SetEnvironmentVariableA("PBX_TRACE_DIR", kDir);
  // The trace reads only the port, the context and the log of the host's block.
  std::vector<std::string> logLines;
  HostInterface host{};
  host.hostContext = &logLines;
  host.portNumber = 41;
  host.Log = [](void* ctx, const PbxDateTime*, const char* text) -> std::int32_t {
    static_cast<std::vector<std::string>*>(ctx)->push_back(text);
    return 0;
  };
  const TraceRun run(host);
  const std::uint8_t ack[] = {0xED, 0x12, 0x04, 0x00, 0xE5};
  const auto trace = [&](int lines) {
    for (int i = 0; i < lines; ++i)
      WriteTrace(host, TraceDirection::kTransmitted, ack);
  };
  const auto dayFile = [] {
    WIN32_FIND_DATAA found{};
    const HANDLE search = FindFirstFileA((std::string(kDir) + "\\*-COM41.trace").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return std::string();
    FindClose(search);
    return std::string(kDir) + "\\" + found.cFileName;
  };
  // A file of an earlier run of this test goes first.
  for (std::string left = dayFile(); !left.empty() && DeleteFileA(left.c_str()); left = dayFile()) {
  }
  trace(10);
  const std::string file = dayFile();
  ASSERT_FALSE(file.empty());
  const HANDLE viewer = HoldForReading(file);
  ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
  trace(10);
  CloseHandle(viewer);
  trace(10);
  SetEnvironmentVariableA("PBX_TRACE_DIR", nullptr);

  const std::string lines = Contents(file);
  DeleteFileA(file.c_str());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 20);
  EXPECT_EQ(logLines, std::vector<std::string>{"Nije uspjelo zapisivanje u TRACE datoteku"});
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

// The value as the environment calls give it: whole, or null when not set.
const char* Read(std::size_t (*read)(const char*, char*, std::size_t), const char* name,
                 std::string& out) {
  const std::size_t length = read(name, nullptr, 0);
  if (length == kNotSet) return nullptr;
  out.assign(length + 1, '\0');
  EXPECT_EQ(read(name, out.data(), out.size()), length);
  out.resize(length);
  return out.c_str();
}

class Win32EnvironmentTest : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(Win32EnvironmentTest, Environment_Setting_ReadsAsSet) {
  const EnvironmentCase& c = GetParam();
  SetEnvironmentVariableA(c.name, c.value);
  for (const auto read : {Win32().environment, Win32().environmentPath}) {
    std::string value;
    const char* got = Read(read, c.name, value);
    if (c.value == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.value);
    }
  }
  SetEnvironmentVariableA(c.name, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, Win32EnvironmentTest, ::testing::ValuesIn(kEnvironmentCases));

TEST(Win32Platform, Environment_LongValue_IsReadWhole) {
  const std::string value(5000, 'v');
  SetEnvironmentVariableA("PBX_TEST_LONG", value.c_str());
  std::string read;
  ASSERT_NE(Read(Win32().environment, "PBX_TEST_LONG", read), nullptr);
  EXPECT_EQ(read, value);
  // A shorter value afterwards is not followed by the rest of the longer one.
  SetEnvironmentVariableA("PBX_TEST_LONG", "short");
  char buffer[5000];
  EXPECT_EQ(Win32().environment("PBX_TEST_LONG", buffer, sizeof buffer), 5u);
  EXPECT_STREQ(buffer, "short");
  SetEnvironmentVariableA("PBX_TEST_LONG", nullptr);
}

// Each caller reads into its own buffer: two runs on two threads never see each
// other's text, and the platform keeps nothing per thread.
TEST(Win32Platform, Environment_OtherThread_DoesNotOverwriteThisThreadsText) {
  SetEnvironmentVariableA("PBX_TEST_MINE", "mine");
  SetEnvironmentVariableA("PBX_TEST_THEIRS", "theirs");
  char mine[16];
  char theirs[16];
  Win32().environment("PBX_TEST_MINE", mine, sizeof mine);
  std::thread other([&] { Win32().environment("PBX_TEST_THEIRS", theirs, sizeof theirs); });
  other.join();
  EXPECT_STREQ(theirs, "theirs");
  EXPECT_STREQ(mine, "mine");
  SetEnvironmentVariableA("PBX_TEST_MINE", nullptr);
  SetEnvironmentVariableA("PBX_TEST_THEIRS", nullptr);
}

TEST(Win32Platform, Environment_SmallBuffer_TakesTheStartAndTellsTheWholeLength) {
  SetEnvironmentVariableA("PBX_TEST_CUT", "0123456789ABC");
  char buffer[11];
  EXPECT_EQ(Win32().environment("PBX_TEST_CUT", buffer, sizeof buffer), 13u);
  EXPECT_STREQ(buffer, "0123456789");
  EXPECT_EQ(Win32().environment("PBX_TEST_CUT", buffer, 0), 13u);
  SetEnvironmentVariableA("PBX_TEST_CUT", nullptr);
}

// Texts come in the ANSI code page, byte for byte as GetEnvironmentVariableA
// gives them (the password goes to the exchange as the host's other programs see
// it); a directory comes as UTF-8 whatever the code page.
TEST(Win32Platform, Environment_CroatianLetters_TextInTheCodePagePathInUtf8) {
  SetEnvironmentVariableW(L"PBX_TEST_CROATIAN",
                          L"Recepcija \x010C"
                          L"akovec");
  char ansi[64] = "";
  GetEnvironmentVariableA("PBX_TEST_CROATIAN", ansi, sizeof ansi);
  std::string text, path;
  ASSERT_NE(Read(Win32().environment, "PBX_TEST_CROATIAN", text), nullptr);
  ASSERT_NE(Read(Win32().environmentPath, "PBX_TEST_CROATIAN", path), nullptr);
  EXPECT_EQ(text, ansi) << "code page " << GetACP();
  EXPECT_EQ(path,
            "Recepcija \xC4\x8C"
            "akovec");
  SetEnvironmentVariableW(L"PBX_TEST_CROATIAN", nullptr);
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
