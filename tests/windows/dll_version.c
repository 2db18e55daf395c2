/* SPDX-License-Identifier: Apache-2.0 */
/* The version resource of pbxdriver.dll, read as Windows reads it for the file's
 * properties: the numbers and the texts are the version of the headers, the
 * copyright the project's notice under its licence (PBX_LEGAL_COPYRIGHT). */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "pbxdriver/pbxdriver_version.h"

static int failures = 0;

static void ExpectText(const void* info, const char* name, const char* expected) {
  char query[64];
  char* value = NULL;
  UINT length = 0;
  snprintf(query, sizeof query, "\\StringFileInfo\\040904B0\\%s", name);
  if (!VerQueryValueA(info, query, (void**)&value, &length) || length == 0) {
    printf("no %s in the version resource\n", name);
    ++failures;
  } else if (strcmp(value, expected) != 0) {
    printf("%s is '%s', expected '%s'\n", name, value, expected);
    ++failures;
  }
}

int main(void) {
  const char* dll = "pbxdriver.dll"; /* copied beside this program */
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(dll, &ignored);
  if (size == 0) {
    printf("%s has no version resource (error %lu)\n", dll, GetLastError());
    return 1;
  }
  static char info[16384];
  if (size > sizeof info || !GetFileVersionInfoA(dll, 0, size, info)) {
    printf("cannot read the version resource of %s\n", dll);
    return 1;
  }
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT length = 0;
  if (!VerQueryValueA(info, "\\", (void**)&fixed, &length) || length < sizeof *fixed) {
    printf("no fixed version block\n");
    return 1;
  }
  const DWORD high = MAKELONG(PBXDRIVER_VERSION_MINOR, PBXDRIVER_VERSION_MAJOR);
  const DWORD low = MAKELONG(0, PBXDRIVER_VERSION_PATCH);
  if (fixed->dwFileVersionMS != high || fixed->dwFileVersionLS != low ||
      fixed->dwProductVersionMS != high || fixed->dwProductVersionLS != low) {
    printf("fixed versions %08lx.%08lx / %08lx.%08lx, expected %08lx.%08lx\n",
           fixed->dwFileVersionMS, fixed->dwFileVersionLS, fixed->dwProductVersionMS,
           fixed->dwProductVersionLS, high, low);
    ++failures;
  }
  if ((fixed->dwFileType) != VFT_DLL) {
    printf("file type %lu, expected a DLL\n", fixed->dwFileType);
    ++failures;
  }
  ExpectText(info, "FileVersion", PBXDRIVER_VERSION_STRING);
  ExpectText(info, "ProductVersion", PBXDRIVER_VERSION_STRING);
  ExpectText(info, "ProductName", "pbxdriver");
  ExpectText(info, "OriginalFilename", "pbxdriver.dll");
  ExpectText(info, "LegalCopyright", PBX_LEGAL_COPYRIGHT);
  if (failures == 0) printf("pbxdriver.dll version %s\n", PBXDRIVER_VERSION_STRING);
  return failures == 0 ? 0 : 1;
}
