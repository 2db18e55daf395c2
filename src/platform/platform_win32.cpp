// SPDX-License-Identifier: Apache-2.0
// The Win32 table: Sleep, GetLocalTime, GetModuleFileNameA, CreateFileA and the
// process heap. Every call the driver makes to Windows is in this file.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <string>

#include "platform/platform.h"

namespace pbx {
namespace {

void SleepMilliseconds(std::uint32_t ms) {
  ::Sleep(static_cast<DWORD>(ms));
}

// Whole seconds: the milliseconds of SYSTEMTIME are dropped.
DateParts LocalNow() {
  SYSTEMTIME local{};
  ::GetLocalTime(&local);
  return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

// The whole path of the host's executable, however long. GetModuleFileNameA fills
// the buffer and returns its size when the path does not fit, so the buffer
// doubles until the result is shorter than the buffer. Windows paths end at
// 32767 characters; past that nothing more is tried. Empty when unknown.
std::string ReadExecutablePath() {
  constexpr DWORD kLongestPath = 32768;
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(path.size());
    const DWORD n = ::GetModuleFileNameA(nullptr, path.data(), size);
    if (n == 0) return {};
    if (n < size) {
      path.resize(n);
      return path;
    }
    if (size >= kLongestPath) return {};
    path.resize(static_cast<std::size_t>(size) * 2);
  }
}

const char* ExecutableDirectory() {
  // The executable does not move while the process runs: found once.
  static const std::string directory = [] {
    std::string path = ReadExecutablePath();
    const std::size_t backslash = path.rfind('\\');
    if (backslash == std::string::npos) return std::string(".");
    path.resize(backslash);
    return path;
  }();
  return directory.c_str();
}

HANDLE AsHandle(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

// FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end of the
// file as it is at that moment, in one step, so two runs (or two processes)
// appending to one file never overwrite each other's lines.
FileHandle OpenShared(const char* path) {
  const HANDLE h =
      ::CreateFileA(path, GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<FileHandle>(h);
}

bool SeekEnd(FileHandle file) {
  // With the high half given, INVALID_SET_FILE_POINTER is also a valid low half
  // of a large file's length; only the error code tells them apart.
  LONG high = 0;
  ::SetLastError(NO_ERROR);
  const DWORD low = ::SetFilePointer(AsHandle(file), 0, &high, FILE_END);
  return low != INVALID_SET_FILE_POINTER || ::GetLastError() == NO_ERROR;
}

bool WriteAll(FileHandle file, const void* bytes, std::size_t count) {
  constexpr std::size_t kLargestWrite = 1u << 30;
  const auto* p = static_cast<const unsigned char*>(bytes);
  while (count > 0) {
    const DWORD chunk = static_cast<DWORD>(count < kLargestWrite ? count : kLargestWrite);
    DWORD written = 0;
    if (!::WriteFile(AsHandle(file), p, chunk, &written, nullptr) || written == 0) return false;
    p += written;
    count -= written;
  }
  return true;
}

void Close(FileHandle file) {
  ::CloseHandle(AsHandle(file));
}

// The value lives in a buffer of the calling thread, so two runs on two threads
// never overwrite each other's text. GetEnvironmentVariableA returns the size
// needed, terminator included, when the buffer is too small, and the value's
// length when it fits.
const char* Environment(const char* name) {
  thread_local std::string value(64, '\0');
  for (;;) {
    ::SetLastError(NO_ERROR);
    const DWORD size = static_cast<DWORD>(value.size());
    const DWORD n = ::GetEnvironmentVariableA(name, value.data(), size);
    if (n == 0) {
      // Zero is both "not set" and "set to the empty text".
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return nullptr;
      value[0] = '\0';
      return value.c_str();
    }
    if (n < size) return value.c_str();
    value.resize(n);
  }
}

void* Allocate(std::size_t bytes) {
  return ::HeapAlloc(::GetProcessHeap(), 0, bytes == 0 ? 1 : bytes);
}

void Release(void* block) {
  if (block != nullptr) ::HeapFree(::GetProcessHeap(), 0, block);
}

constexpr Platform kWin32{
    .sleepMs = SleepMilliseconds,
    .localNow = LocalNow,
    .executableDirectory = ExecutableDirectory,
    .pathSeparator = '\\',
    .openShared = OpenShared,
    .seekEnd = SeekEnd,
    .write = WriteAll,
    .close = Close,
    .environment = Environment,
    .allocate = Allocate,
    .release = Release,
};

}  // namespace

const Platform& SystemPlatform() {
  return kWin32;
}

}  // namespace pbx
