/* SPDX-License-Identifier: Apache-2.0 */
#include "quiet_host.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

void Check(int ok, const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs(ok ? "ok: " : "FAILED: ", stdout);
  vprintf(format, args);
  fputc('\n', stdout);
  fflush(stdout);
  va_end(args);
  if (!ok) ++failures;
}

int CheckFailures(void) {
  return failures;
}

RunFunction LoadDriver(const char* name, HMODULE* dll) {
  *dll = LoadLibraryA(name);
  if (*dll == NULL) return NULL;
  /* void (*)(void) is the neutral step from GetProcAddress's type to Run's. */
  return (RunFunction)(void (*)(void))GetProcAddress(*dll, "Run");
}

static QuietHost* Of(void* ctx) {
  return (QuietHost*)ctx;
}

static int32_t PBX_CALL Zero(void* ctx) {
  (void)ctx;
  return 0;
}
static int32_t PBX_CALL Stop(void* ctx) {
  (void)ctx;
  return 1;
}
static int32_t PBX_CALL Write(void* ctx, const uint8_t* bytes, int32_t count) {
  (void)bytes;
  (void)count;
  ++Of(ctx)->writes;
  return PBX_IO_OK;
}
static int32_t PBX_CALL NoByte(void* ctx, uint8_t* byte) {
  (void)ctx;
  (void)byte;
  return 1;
}
static int32_t PBX_CALL Level(void* ctx, int32_t level) {
  (void)ctx;
  (void)level;
  return 0;
}
static int32_t PBX_CALL Slot(void* ctx, HostRequest* slot) {
  (void)ctx;
  (void)slot;
  return -1;
}
static int32_t PBX_CALL Failed(void* ctx, const char* code, HostRequest* slot) {
  (void)ctx;
  (void)code;
  (void)slot;
  return 0;
}
static int32_t PBX_CALL Line(void* ctx, const PbxDateTime* when, const char* text) {
  QuietHost* h = Of(ctx);
  (void)when;
  ++h->logLines;
  snprintf(h->lastLog, sizeof h->lastLog, "%s", text);
  return 0;
}
static int32_t PBX_CALL Event(void* ctx, const char* extension, const PbxDateTime* when,
                              const char* code) {
  (void)ctx;
  (void)extension;
  (void)when;
  (void)code;
  return 0;
}
/* No record ever comes: the run ends before anything is read. */
static int32_t PBX_CALL Call(void* ctx, int32_t kind, const PbxDateTime* date,
                             const PbxDateTime* start, const PbxDateTimeSpan* duration,
                             const char* extension, int32_t pulses, int32_t zero1, int32_t zero2,
                             const char* number) {
  (void)ctx;
  (void)kind;
  (void)date;
  (void)start;
  (void)duration;
  (void)extension;
  (void)pulses;
  (void)zero1;
  (void)zero2;
  (void)number;
  return 0;
}
static int32_t PBX_CALL Room(void* ctx, const char* kind, const PbxDateTime* when,
                             const PbxDateTime* when2, const char* extension, const char* s1,
                             const char* s2) {
  (void)ctx;
  (void)kind;
  (void)when;
  (void)when2;
  (void)extension;
  (void)s1;
  (void)s2;
  return 0;
}
static int32_t PBX_CALL Wakeup(void* ctx, const char* kind, const PbxDateTime* first,
                               const PbxDateTime* second, const char* extension,
                               const PbxDateTime* third, const char* code) {
  (void)ctx;
  (void)kind;
  (void)first;
  (void)second;
  (void)extension;
  (void)third;
  (void)code;
  return 0;
}
static int32_t PBX_CALL AlarmAck(void* ctx, const char* kind, const PbxDateTime* when,
                                 const PbxDateTime* when2, const char* extension) {
  (void)ctx;
  (void)kind;
  (void)when;
  (void)when2;
  (void)extension;
  return 0;
}
static int32_t PBX_CALL Alarm(void* ctx, const char* kind, const PbxDateTime* now,
                              const PbxDateTime* when, const char* extension, const char* code) {
  (void)ctx;
  (void)kind;
  (void)now;
  (void)when;
  (void)extension;
  (void)code;
  return 0;
}
static int32_t PBX_CALL Class(void* ctx, const char* kind, const PbxDateTime* now,
                              const char* extension, const char* text) {
  (void)ctx;
  (void)kind;
  (void)now;
  (void)extension;
  (void)text;
  return 0;
}

void FillQuietHost(HostInterface* block, QuietHost* host, int portNumber) {
  memset(host, 0, sizeof *host);
  memset(block, 0, sizeof *block);
  block->hostContext = host;
  block->GetNextRequest = Slot;
  block->RequestRetried = Slot;
  block->RequestDone = Slot;
  block->RequestFailed = Failed;
  block->SetLineControl = Level;
  block->ReadByte = NoByte;
  block->WriteBytes = Write;
  block->StopRequested = Stop;
  block->WakeupEvent = Event;
  block->PostCallRecord = Call;
  block->PostRoomStatus = Room;
  block->PostWakeup = Wakeup;
  block->PostAlarmAck = AlarmAck;
  block->AlarmEvent = Event;
  block->PostAlarm = Alarm;
  block->PostClass = Class;
  block->Log = Line;
  block->LinkState = Level;
  block->OpenPort = Zero;
  block->ClosePort = Zero;
  block->maxRetries = 3;
  block->responseTimeout = 1;
  block->portNumber = portNumber;
}
