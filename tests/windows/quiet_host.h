/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The shortest run a host can ask for, for the tests of the DLL's own business
 * (loading and unloading, where its files go): StopRequested answers 1 at once,
 * so the driver writes the link-end packet, traces it and returns. Every other
 * callback does nothing; writes and log lines are counted, and a check helper
 * prints each result.
 */
#ifndef PBX_TESTS_WINDOWS_QUIET_HOST_H
#define PBX_TESTS_WINDOWS_QUIET_HOST_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "pbxdriver/pbxdriver.h"

typedef int32_t(PBX_CALL* RunFunction)(HostInterface* host);

typedef struct QuietHost {
  int writes;
  int logLines;
  char lastLog[256];
} QuietHost;

/* Zeroes the host and fills the block with its callbacks. */
void FillQuietHost(HostInterface* block, QuietHost* host, int portNumber);

/* Loads the DLL beside this program; Run, or NULL. */
RunFunction LoadDriver(const char* name, HMODULE* dll);

/* Prints "ok: ..." or "FAILED: ..." and counts the failures. */
void Check(int ok, const char* format, ...);
int CheckFailures(void);

#endif
