/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A host whose callbacks are all __stdcall, as a VB6 host's are, through the
 * shim pbxvb6.dll (examples/win32-host/vb6) beside it and the driver beside that.
 * The run ends at the fifth StopRequested, inside the link start's line-control
 * waits: every call has gone through the shim with the host's own context, and
 * the driver wrote its link-end packets. Exit code 0 when every check passed.
 */
#include <stdio.h>
#include <string.h>

#include "pbxvb6.h"
#include "quiet_host.h"

typedef int32_t(PBXVB6_CALL* RunStdcall)(PbxStdcallHost* host);

typedef struct Counts {
  int stops, writes, levels, logs, others;
} Counts;

#define COUNTS(ctx) ((Counts*)(ctx))

static int32_t PBXVB6_CALL Stop(void* ctx) {
  return ++COUNTS(ctx)->stops >= 5;
}
static int32_t PBXVB6_CALL Write(void* ctx, const uint8_t* bytes, int32_t count) {
  (void)bytes;
  (void)count;
  ++COUNTS(ctx)->writes;
  return PBX_IO_OK;
}
static int32_t PBXVB6_CALL Level(void* ctx, int32_t level) {
  (void)level;
  ++COUNTS(ctx)->levels;
  return 0;
}
static int32_t PBXVB6_CALL Line(void* ctx, const PbxDateTime* when, const char* text) {
  (void)when;
  (void)text;
  ++COUNTS(ctx)->logs;
  return 0;
}
static int32_t PBXVB6_CALL NoByte(void* ctx, uint8_t* byte) {
  (void)byte;
  ++COUNTS(ctx)->others;
  return 1;
}
static int32_t PBXVB6_CALL Nothing(void* ctx) {
  ++COUNTS(ctx)->others;
  return 0;
}

int main(void) {
  Counts counts;
  PbxStdcallHost host;
  HMODULE shim = LoadLibraryA("pbxvb6.dll");
  RunStdcall run =
      shim == NULL ? NULL : (RunStdcall)(void (*)(void))GetProcAddress(shim, "PbxRunStdcall");
  int32_t result;
  Check(run != NULL, "pbxvb6.dll loaded and PbxRunStdcall found undecorated");
  if (run == NULL) {
    printf("error %lu\n", GetLastError());
    return 1;
  }
  memset(&counts, 0, sizeof counts);
  memset(&host, 0, sizeof host);
  host.hostContext = &counts;
  host.StopRequested = Stop;
  host.WriteBytes = Write;
  host.SetLineControl = Level;
  host.Log = Line;
  host.ReadByte = NoByte;
  host.OpenPort = Nothing;
  host.ClosePort = Nothing;
  host.maxRetries = 3;
  host.responseTimeout = 1;
  host.portNumber = 13;
  result = run(&host);
  Check(result == PBX_RUN_ENDED, "the run ended (%d)", (int)result);
  Check(counts.stops == 5, "StopRequested was asked five times (%d)", counts.stops);
  /* The link start's link end, then the run's own at the stop. */
  Check(counts.writes == 2, "two link-end packets were written (%d)", counts.writes);
  Check(counts.levels == 2, "the line control went to 1 twice (%d)", counts.levels);
  Check(counts.others == 0, "no other callback was called (%d)", counts.others);
  FreeLibrary(shim);
  printf(CheckFailures() == 0 ? "all checks passed\n" : "%d checks failed\n", CheckFailures());
  return CheckFailures() == 0 ? 0 : 1;
}
