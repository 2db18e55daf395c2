/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Where the DLL's trace lands when the folders are named as a Croatian hotel
 * names them, and when they are deep. This program lives, with the DLL beside
 * it, in a folder with Croatian letters in its name; CTest runs it under the
 * Western ANSI code page (1252, where those letters do not exist) and under the
 * Central European one (1250). Each run is one link-end packet, so one trace line:
 *
 *   - beside this program (no PBX_TRACE_DIR);
 *   - in a PBX_TRACE_DIR with Croatian letters;
 *   - in a PBX_TRACE_DIR of more than 300 characters.
 *
 * The files are looked for with the UTF-16 functions, as Explorer shows them.
 * With PBX_EXPECT_ACP set, the code page must be that one. Exit code 0 when
 * every check passed.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "quiet_host.h"

enum { kPathSize = 1024 };

static const char kDll[] = "pbxdriver.dll";

static RunFunction run;

/* This program's folder, in UTF-16. */
static void ExecutableDirectory(wchar_t* out, DWORD size) {
  const DWORD n = GetModuleFileNameW(NULL, out, size);
  wchar_t* backslash = NULL;
  out[n < size ? n : 0] = L'\0';
  backslash = wcsrchr(out, L'\\');
  if (backslash != NULL) *backslash = L'\0';
}

/* A folder made with every folder above it; long ones through the \\?\ form. */
static void MakeDirectories(const wchar_t* path) {
  wchar_t prefixed[kPathSize + 8];
  size_t i;
  swprintf(prefixed, kPathSize + 8, L"\\\\?\\%ls", path);
  for (i = 7; prefixed[i] != L'\0'; ++i) {
    if (prefixed[i] == L'\\') {
      prefixed[i] = L'\0';
      CreateDirectoryW(prefixed, NULL);
      prefixed[i] = L'\\';
    }
  }
  CreateDirectoryW(prefixed, NULL);
}

/* The first bytes of the day's trace of `port` in `directory`, or "" when there
 * is none. Either date of a run across midnight counts. */
static void ReadTrace(const wchar_t* directory, int port, char* out, DWORD size) {
  const wchar_t* days[2];
  wchar_t today[16], yesterday[16];
  SYSTEMTIME now;
  FILETIME stamp;
  ULARGE_INTEGER ticks;
  int d;
  GetLocalTime(&now);
  swprintf(today, 16, L"%04u%02u%02u", now.wYear, now.wMonth, now.wDay);
  SystemTimeToFileTime(&now, &stamp);
  ticks.LowPart = stamp.dwLowDateTime;
  ticks.HighPart = stamp.dwHighDateTime;
  ticks.QuadPart -= 864000000000ULL; /* one day in 100 ns */
  stamp.dwLowDateTime = ticks.LowPart;
  stamp.dwHighDateTime = ticks.HighPart;
  FileTimeToSystemTime(&stamp, &now);
  swprintf(yesterday, 16, L"%04u%02u%02u", now.wYear, now.wMonth, now.wDay);
  days[0] = today;
  days[1] = yesterday;
  out[0] = '\0';
  for (d = 0; d < 2; ++d) {
    wchar_t path[kPathSize + 64];
    HANDLE file;
    DWORD got = 0;
    swprintf(path, kPathSize + 64, L"\\\\?\\%ls\\%ls-COM%d.trace", directory, days[d], port);
    file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) continue;
    ReadFile(file, out, size - 1, &got, NULL);
    out[got] = '\0';
    CloseHandle(file);
    return;
  }
}

/* One run on `port`; then its trace line must be in `directory`. */
static void RunAndLook(const char* what, const wchar_t* directory, int port) {
  QuietHost host;
  HostInterface block;
  char trace[512];
  FillQuietHost(&block, &host, port);
  Check(run(&block) == PBX_RUN_ENDED && host.writes == 1, "%s: the run ended", what);
  Check(host.logLines == 0, "%s: nothing logged (%d lines, the last \"%s\")", what, host.logLines,
        host.lastLog);
  ReadTrace(directory, port, trace, sizeof trace);
  Check(strstr(trace, " TX: ") != NULL && strstr(trace, "01 01 D7 D7") != NULL,
        "%s: the link-end packet is in the trace (%d characters of folder)", what,
        (int)wcslen(directory));
}

/* PBX_TRACE_DIR, as a service's configuration would set it. */
static void SetTraceDir(const wchar_t* directory) {
  SetEnvironmentVariableW(L"PBX_TRACE_DIR", directory);
}

int main(void) {
  wchar_t home[kPathSize], croatian[kPathSize], deep[kPathSize];
  const char* expected = getenv("PBX_EXPECT_ACP");
  HMODULE dll = NULL;
  int level;

  printf("ANSI code page %u\n", GetACP());
  if (expected != NULL) {
    Check(GetACP() == (UINT)atoi(expected), "the ANSI code page is %s", expected);
  }
  run = LoadDriver(kDll, &dll);
  Check(run != NULL, "%s loaded beside this program (error %lu)", kDll, GetLastError());
  if (run == NULL) return 1;
  ExecutableDirectory(home, kPathSize);
  Check(wcsstr(home,
               L"\x010C"
               L"akovec") != NULL,
        "this program's folder has a Croatian name");

  SetTraceDir(NULL);
  RunAndLook("beside the program", home, 31);

  swprintf(croatian, kPathSize,
           L"%ls\\Trag \x0161\x0111\x010D\x0107\x017E \x0160\x0110\x010C\x0106\x017D", home);
  MakeDirectories(croatian);
  SetTraceDir(croatian);
  RunAndLook("PBX_TRACE_DIR with Croatian letters", croatian, 32);

  wcscpy(deep, home);
  for (level = 1; level <= 4; ++level) {
    wchar_t part[96];
    swprintf(part, 96, L"\\razina-%d-s-imenom-dovoljno-dugim-da-put-prijede-tristo-znakova-%ls",
             level,
             level == 4 ? L"\x017E"
                          L"uto"
                        : L"x");
    wcscat(deep, part);
  }
  MakeDirectories(deep);
  SetTraceDir(deep);
  RunAndLook("PBX_TRACE_DIR of more than 300 characters", deep, 33);
  Check(wcslen(deep) > 300, "that folder is %d characters long", (int)wcslen(deep));

  SetTraceDir(NULL);
  FreeLibrary(dll);
  printf(CheckFailures() == 0 ? "all checks passed\n" : "%d checks failed\n", CheckFailures());
  return CheckFailures() == 0 ? 0 : 1;
}
