/* SPDX-License-Identifier: Apache-2.0 */
/* A Windows host built against the zip alone: its header and MinGW import
 * library. It asks to stop before the first pass, so the run is the shortest
 * there is: the 100 ms start, the link-end packet, the line control at 1. */
#include <stdio.h>
#include <string.h>

#include "pbxdriver/pbxdriver.h"
#include "pbxdriver/pbxdriver_version.h"

static int writes = 0;
static int lastLevel = -1;

static int32_t PBX_CALL Ignore(void* ctx) {
  (void)ctx;
  return 0;
}
static int32_t PBX_CALL Stop(void* ctx) {
  (void)ctx;
  return 1;
}
static int32_t PBX_CALL NoRequest(void* ctx, HostRequest* slot) {
  (void)ctx;
  (void)slot;
  return -1;
}
static int32_t PBX_CALL SlotIgnored(void* ctx, HostRequest* slot) {
  (void)ctx;
  (void)slot;
  return 0;
}
static int32_t PBX_CALL Failed(void* ctx, const char* code, HostRequest* slot) {
  (void)ctx;
  (void)code;
  (void)slot;
  return 0;
}
static int32_t PBX_CALL Line(void* ctx, int32_t level) {
  (void)ctx;
  lastLevel = level;
  return 0;
}
static int32_t PBX_CALL Read(void* ctx, uint8_t* byte) {
  (void)ctx;
  (void)byte;
  return 1; /* nothing on the line */
}
static int32_t PBX_CALL Write(void* ctx, const uint8_t* bytes, int32_t count) {
  (void)ctx;
  (void)bytes;
  (void)count;
  ++writes;
  return PBX_IO_OK;
}
static int32_t PBX_CALL Log(void* ctx, const PbxDateTime* when, const char* text) {
  (void)ctx;
  (void)when;
  printf("log: %s\n", text);
  return 0;
}

int main(void) {
  HostInterface host;
  memset(&host, 0, sizeof host);
  host.GetNextRequest = NoRequest;
  host.RequestRetried = SlotIgnored;
  host.RequestDone = SlotIgnored;
  host.RequestFailed = Failed;
  host.SetLineControl = Line;
  host.ReadByte = Read;
  host.WriteBytes = Write;
  host.StopRequested = Stop;
  host.Log = Log;
  host.OpenPort = Ignore;
  host.ClosePort = Ignore;
  /* No records arrive, so the record callbacks are never called. */
  host.maxRetries = 20;
  host.responseTimeout = 5;
  host.portNumber = 1;
  const int32_t result = Run(&host);
  printf("Run returned %d (pbxdriver %s): %d write, line control %d\n", (int)result,
         PBXDRIVER_VERSION_STRING, writes, lastLevel);
  return result == PBX_RUN_ENDED && writes == 1 && lastLevel == 1 ? 0 : 1;
}
