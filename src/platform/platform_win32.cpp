// SPDX-License-Identifier: Apache-2.0
// The Win32 table: Sleep under a timer raised with timeBeginPeriod, GetLocalTime,
// GetModuleFileNameW, GetEnvironmentVariableW, CreateFileW and the process heap.
// Every call the driver makes to Windows is in this file.
//
// Windows is spoken to in UTF-16 and the driver gets its paths as UTF-8, so a
// folder named in letters of any language works whatever the ANSI code page; a
// path too long for the plain form goes to Windows as an absolute path with the
// \\?\ prefix.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h: timeBeginPeriod and timeEndPeriod (winmm).
#include <mmsystem.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace pbx {
namespace {

// Windows paths end at 32767 characters; past that nothing more is tried.
constexpr DWORD kLongestPath = 32768;

void SleepMilliseconds(std::uint32_t ms) {
  ::Sleep(static_cast<DWORD>(ms));
}

// Windows' default tick is 15.625 ms, and a Sleep ends on a tick: the 10 ms of a
// pass would take 15.6 ms and the 100 ms after a packet 109.4 ms. A period of
// 1 ms makes them take what they ask. Since Windows 10 2004 the request holds
// for the calling process only; before, for the whole system while it is held.
constexpr UINT kTimerPeriodMs = 1;

void RaiseTimerResolution() {
  ::timeBeginPeriod(kTimerPeriodMs);
}

void RestoreTimerResolution() {
  ::timeEndPeriod(kTimerPeriodMs);
}

// Whole seconds: the milliseconds of SYSTEMTIME are dropped.
DateParts LocalNow() {
  SYSTEMTIME local{};
  ::GetLocalTime(&local);
  return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

// UTF-16 to a narrow code page (CP_UTF8 for paths, CP_ACP for texts); empty when
// it cannot be converted.
std::string Narrow(std::wstring_view wide, UINT codePage) {
  if (wide.empty()) return {};
  const int length = static_cast<int>(wide.size());
  const int n =
      ::WideCharToMultiByte(codePage, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string text(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(codePage, 0, wide.data(), length, text.data(), n, nullptr, nullptr);
  return text;
}

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int length = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, wide.data(), n);
  return wide;
}

// The whole path of the host's executable, however long. GetModuleFileNameW fills
// the buffer and returns its size when the path does not fit, so the buffer
// doubles until the result is shorter than the buffer. Empty when unknown.
std::wstring ReadExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(path.size());
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), size);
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
    std::wstring path = ReadExecutablePath();
    const std::size_t backslash = path.rfind(L'\\');
    if (backslash == std::wstring::npos) return std::string(".");
    path.resize(backslash);
    const std::string utf8 = Narrow(path, CP_UTF8);
    return utf8.empty() ? std::string(".") : utf8;
  }();
  return directory.c_str();
}

// The absolute form of a path, as Windows would complete it against the current
// directory; empty when it cannot be had.
std::wstring FullPath(const std::wstring& path) {
  std::wstring full(path.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(full.size());
    const DWORD n = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (n == 0 || n >= kLongestPath) return {};
    if (n < size) {
      full.resize(n);
      return full;
    }
    full.resize(n);  // n counts the terminator when the buffer was short
  }
}

// A path as Windows takes it. One whose absolute form fits MAX_PATH goes as it
// is; a longer one goes absolute (GetFullPathNameW also settles "." and ".." and
// the forward slashes, which the prefix would take literally) and prefixed,
// \\?\C:\... or \\?\UNC\server\share\..., which lifts the limit. A relative
// name counts with the current directory it lands in.
std::wstring SystemPath(const char* utf8) {
  std::wstring path = Widen(utf8);
  if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) return path;
  const std::wstring full = FullPath(path);
  if (full.size() < MAX_PATH) return path;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

HANDLE AsHandle(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

// A program that holds the file without write sharing (a spreadsheet, an editor,
// a backup tool) makes the open fail with a sharing violation: tried again a few
// times, a millisecond apart, before the entry is given up.
constexpr int kSharingRetries = 4;
constexpr DWORD kSharingRetryMs = 1;

bool HeldByAnother(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end of the
// file as it is at that moment, in one step, so two runs (or two processes)
// appending to one file never overwrite each other's lines. Shared for deleting
// too, so a program that renames or deletes the file while it is open here
// succeeds.
FileHandle OpenShared(const char* path) {
  try {
    const std::wstring name = SystemPath(path);
    for (int attempt = 0;; ++attempt) {
      const HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | FILE_APPEND_DATA,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<FileHandle>(h);
      if (!HeldByAnother(::GetLastError()) || attempt == kSharingRetries) return kNoFile;
      ::Sleep(kSharingRetryMs);
    }
  } catch (...) {  // no memory for the wide path
    return kNoFile;
  }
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

// GetEnvironmentVariableW returns the size needed, terminator included, when the
// buffer is too small, and the value's length when it fits; zero is both "not
// set" and "set to the empty text".
std::size_t ReadEnvironment(const char* name, UINT codePage, char* buffer, std::size_t size) {
  try {
    const std::wstring wideName = Widen(name);
    std::wstring value(64, L'\0');
    for (;;) {
      ::SetLastError(NO_ERROR);
      const DWORD capacity = static_cast<DWORD>(value.size());
      const DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), capacity);
      if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return kNotSet;
      if (n < capacity) {
        value.resize(n);
        return CopyOut(Narrow(value, codePage), buffer, size);
      }
      value.resize(n);
    }
  } catch (...) {  // no memory for the value
    return kNotSet;
  }
}

// A text setting in the ANSI code page, byte for byte what GetEnvironmentVariableA
// gives: the host-login password goes to the exchange as the host's other
// programs see it.
std::size_t Environment(const char* name, char* buffer, std::size_t size) {
  return ReadEnvironment(name, CP_ACP, buffer, size);
}

std::size_t EnvironmentPath(const char* name, char* buffer, std::size_t size) {
  return ReadEnvironment(name, CP_UTF8, buffer, size);
}

void* Allocate(std::size_t bytes) {
  return ::HeapAlloc(::GetProcessHeap(), 0, bytes == 0 ? 1 : bytes);
}

void Release(void* block) {
  if (block != nullptr) ::HeapFree(::GetProcessHeap(), 0, block);
}

constexpr Platform kWin32{
    .sleepMs = SleepMilliseconds,
    .raiseTimerResolution = RaiseTimerResolution,
    .restoreTimerResolution = RestoreTimerResolution,
    .localNow = LocalNow,
    .executableDirectory = ExecutableDirectory,
    .pathSeparator = '\\',
    .traceFailureOncePerStretch = true,
    .openShared = OpenShared,
    .seekEnd = SeekEnd,
    .write = WriteAll,
    .close = Close,
    .environment = Environment,
    .environmentPath = EnvironmentPath,
    .allocate = Allocate,
    .release = Release,
};

}  // namespace

const Platform& SystemPlatform() {
  return kWin32;
}

}  // namespace pbx
