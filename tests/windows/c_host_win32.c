/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A real-time smoke test of the shipped DLL, written the way a Windows front-office
 * host uses it: plain C, LoadLibraryA, GetProcAddress("Run"), __cdecl callbacks.
 *
 * A tiny scripted exchange lives inside the host's serial callbacks. It answers
 * the link start, the host login and the clock setting with an ACK each, answers
 * the first collect request with one call record of 50 data bytes and, once the
 * driver has acknowledged that record, asks the run to stop. The link start waits
 * on the line control for about four seconds, so the run takes about that long.
 *
 * Afterwards the host checks what the driver did on the line, what it posted and
 * logged, the trace file beside this executable and the dump file PACKET.TRC in
 * the current directory. Exit code 0 when every check passed.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pbxdriver/pbxdriver.h"

typedef int32_t(PBX_CALL* RunFunction)(HostInterface* host);

enum {
  kPortNumber = 9,
  kQueueSize = 1024,
  kEventsSize = 512,
  kLogLines = 64,
  kLogLineSize = 256,
  kRecordSize = 50,
  kDumpEntrySize = 172,
  kRunLimitMs = 60000
};

/* Frames of the exchange: 7x ED, 12, LM lo hi (n + 4), ~LM lo hi, 01 01, type,
 * data, checksum (sum of type and data modulo 256). */
static const uint8_t kAckFrame[] = {0xED, 0xED, 0xED, 0xED, 0xED, 0xED, 0xED, 0x12,
                                    0x04, 0x00, 0xFB, 0xFF, 0x01, 0x01, 0xE5, 0xE5};
static const uint8_t kNoRecordsFrame[] = {0xED, 0xED, 0xED, 0xED, 0xED, 0xED, 0xED, 0x12,
                                          0x04, 0x00, 0xFB, 0xFF, 0x01, 0x01, 0x00, 0x00};

/* A call from extension 101 to 0915551234, started 17.05.2007 14:32, lasting
 * 00:03:42, 300 meter pulses. */
static const uint8_t kCallRecord[kRecordSize] = {
    0x11, 0x05, 0xD7, 0x07, 0x0E, 0x20,                         /* day, month, year, 14:32 */
    0x00, 0x03, 0x2A,                                           /* 00:03:42 */
    0x10, 0x1F, 0xFF,                                           /* extension 101 */
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, /* not read */
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,                         /* not read */
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,                   /* unused digit fields */
    0x2C, 0x01,                                                 /* 300 pulses */
    0x09, 0x15, 0x55, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, /* 0915551234 */
    0xFF, 0xFF, 0xFF};
static const uint8_t kCallRecordFrame[] = {
    0xED, 0xED, 0xED, 0xED, 0xED, 0xED, 0xED, 0x12, 0x36, 0x00, 0xC9, 0xFF, 0x01, 0x01,
    0x01, 0x11, 0x05, 0xD7, 0x07, 0x0E, 0x20, 0x00, 0x03, 0x2A, 0x10, 0x1F, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x2C, 0x01, 0x09, 0x15, 0x55, 0x12,
    0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x45};

/* What the driver must do on the line, in order: link end, line control 1 then
 * 0, the unframed start bytes, link start, login, clock, collect, the record's
 * ACK, and at the end of the run link end and line control 1. */
static const char kExpectedEvents[] =
    "TX:D7 LC:1 LC:0 EE EE EE EE EE EE EE 11 TX:D6 TX:FD TX:31 TX:21 TX:E5 TX:D7 LC:1 ";

/* "Primljeno je - Razgovor sa broja %s, pozvano %s, trajanje %02d:%02d:%02d,
 * početak ..." in Windows-1250, where č is the byte 0xE8. */
static const char kCallLogLine[] =
    "Primljeno je - Razgovor sa broja 101, pozvano 0915551234, trajanje 00:03:42, "
    "po\xE8"
    "etak 17.05.2007. 14:32";

typedef struct Exchange {
  uint8_t queue[kQueueSize];
  size_t queued;
  size_t readAt;
  char events[kEventsSize];
  int recordSent;
  int recordAcked;
  int unexpected;
  DWORD startTick;
  int timedOut;
  char logs[kLogLines][kLogLineSize];
  int logCount;
  int callRecords;
  int32_t kind;
  PbxDateTime callDate;
  PbxDateTime start;
  PbxDateTimeSpan duration;
  char extension[16];
  int32_t meterPulses;
  int32_t zero1;
  int32_t zero2;
  char calledNumber[32];
} Exchange;

static int failures = 0;
static int checks = 0;

static void Check(int ok, const char* format, ...) {
  ++checks;
  if (ok) return;
  ++failures;
  va_list args;
  va_start(args, format);
  fputs("FAILED: ", stdout);
  vprintf(format, args);
  fputc('\n', stdout);
  va_end(args);
}

static void AddEvent(Exchange* x, const char* text) {
  const size_t used = strlen(x->events);
  if (used + strlen(text) + 1 < sizeof x->events) strcat(x->events, text);
}

static void Deliver(Exchange* x, const uint8_t* frame, size_t size) {
  if (x->queued + size > sizeof x->queue) {
    x->unexpected = 1;
    return;
  }
  memcpy(x->queue + x->queued, frame, size);
  x->queued += size;
}

/* A frame as the driver writes it: the whole frame in one call, a valid LM and
 * LM_NEG, both block bytes 0x01 and the checksum over LM to the last data byte.
 * Returns the type, or -1 when the bytes are not such a frame. */
static int FrameType(const uint8_t* bytes, int32_t count) {
  if (count < 16) return -1;
  for (int i = 0; i < 7; ++i) {
    if (bytes[i] != 0xED) return -1;
  }
  if (bytes[7] != 0x12) return -1;
  const unsigned lm = bytes[8] | (unsigned)bytes[9] << 8;
  const unsigned lmNeg = bytes[10] | (unsigned)bytes[11] << 8;
  if (lm < 4 || (lm ^ 0xFFFFu) != lmNeg || (int32_t)(lm + 12) != count) return -1;
  if (bytes[12] != 0x01 || bytes[13] != 0x01) return -1;
  unsigned sum = 0;
  for (int32_t i = 8; i < count - 1; ++i)
    sum += bytes[i];
  if ((sum & 0xFF) != bytes[count - 1]) return -1;
  return bytes[14];
}

static Exchange* Of(void* ctx) {
  return (Exchange*)ctx;
}

static int32_t PBX_CALL OnWriteBytes(void* ctx, const uint8_t* bytes, int32_t count) {
  Exchange* x = Of(ctx);
  char text[16];
  if (count == 1) {
    snprintf(text, sizeof text, "%02X ", bytes[0]);
    AddEvent(x, text);
    return PBX_IO_OK;
  }
  const int type = FrameType(bytes, count);
  if (type < 0) {
    AddEvent(x, "BAD ");
    x->unexpected = 1;
    return PBX_IO_OK;
  }
  snprintf(text, sizeof text, "TX:%02X ", (unsigned)type);
  AddEvent(x, text);
  switch (type) {
    case 0xD6: /* link start */
    case 0xFD: /* host login */
    case 0x31: /* exchange clock */
      Deliver(x, kAckFrame, sizeof kAckFrame);
      break;
    case 0x21: /* collect stored records: one record, then none */
      if (!x->recordSent) {
        Deliver(x, kCallRecordFrame, sizeof kCallRecordFrame);
        x->recordSent = 1;
      } else {
        Deliver(x, kNoRecordsFrame, sizeof kNoRecordsFrame);
      }
      break;
    case 0xE5:
      if (x->recordSent) x->recordAcked = 1;
      break;
    default:
      break;
  }
  return PBX_IO_OK;
}

/* No byte waiting is the host's read time-out. */
static int32_t PBX_CALL OnReadByte(void* ctx, uint8_t* byte) {
  Exchange* x = Of(ctx);
  if (x->readAt >= x->queued) return 1;
  *byte = x->queue[x->readAt++];
  return PBX_IO_OK;
}

static int32_t PBX_CALL OnStopRequested(void* ctx) {
  Exchange* x = Of(ctx);
  if (x->recordAcked) return 1;
  if (GetTickCount() - x->startTick > kRunLimitMs) {
    x->timedOut = 1;
    return 1;
  }
  return 0;
}

static int32_t PBX_CALL OnSetLineControl(void* ctx, int32_t level) {
  char text[16];
  snprintf(text, sizeof text, "LC:%d ", (int)level);
  AddEvent(Of(ctx), text);
  return 0;
}

static int32_t PBX_CALL OnLog(void* ctx, const PbxDateTime* when, const char* text) {
  Exchange* x = Of(ctx);
  if (when == NULL || when->status != PBX_DATETIME_VALID) x->unexpected = 1;
  if (x->logCount < kLogLines) {
    snprintf(x->logs[x->logCount], kLogLineSize, "%s", text);
    ++x->logCount;
  }
  return 0;
}

static void CopyText(char* out, size_t size, const char* text) {
  snprintf(out, size, "%s", text != NULL ? text : "(null)");
}

static int32_t PBX_CALL OnPostCallRecord(void* ctx, int32_t kind, const PbxDateTime* callDate,
                                         const PbxDateTime* start, const PbxDateTimeSpan* duration,
                                         const char* extension, int32_t meterPulses, int32_t zero1,
                                         int32_t zero2, const char* calledNumber) {
  Exchange* x = Of(ctx);
  ++x->callRecords;
  x->kind = kind;
  x->callDate = *callDate;
  x->start = *start;
  x->duration = *duration;
  CopyText(x->extension, sizeof x->extension, extension);
  x->meterPulses = meterPulses;
  x->zero1 = zero1;
  x->zero2 = zero2;
  CopyText(x->calledNumber, sizeof x->calledNumber, calledNumber);
  return 0;
}

/* Callbacks this scenario never reaches. */
static int32_t PBX_CALL OnUnexpectedSlot(void* ctx, HostRequest* slot) {
  (void)slot;
  Of(ctx)->unexpected = 1;
  return -1;
}
static int32_t PBX_CALL OnRequestFailed(void* ctx, const char* code, HostRequest* slot) {
  (void)code;
  (void)slot;
  Of(ctx)->unexpected = 1;
  return 0;
}
static int32_t PBX_CALL OnWakeupEvent(void* ctx, const char* extension, const PbxDateTime* now,
                                      const char* eventCode) {
  (void)extension;
  (void)now;
  (void)eventCode;
  Of(ctx)->unexpected = 1;
  return 0;
}
static int32_t PBX_CALL OnPostRoomStatus(void* ctx, const char* kind, const PbxDateTime* when,
                                         const PbxDateTime* when2, const char* extension,
                                         const char* status1, const char* status2) {
  (void)kind;
  (void)when;
  (void)when2;
  (void)extension;
  (void)status1;
  (void)status2;
  Of(ctx)->unexpected = 1;
  return 0;
}
static int32_t PBX_CALL OnPostWakeup(void* ctx, const char* kind, const PbxDateTime* first,
                                     const PbxDateTime* second, const char* extension,
                                     const PbxDateTime* third, const char* eventCode) {
  (void)kind;
  (void)first;
  (void)second;
  (void)extension;
  (void)third;
  (void)eventCode;
  Of(ctx)->unexpected = 1;
  return 0;
}
static int32_t PBX_CALL OnPostAlarmAck(void* ctx, const char* kind, const PbxDateTime* when,
                                       const PbxDateTime* when2, const char* extension) {
  (void)kind;
  (void)when;
  (void)when2;
  (void)extension;
  Of(ctx)->unexpected = 1;
  return 0;
}
static int32_t PBX_CALL OnAlarmEvent(void* ctx, const char* extension, const PbxDateTime* when,
                                     const char* eventCode) {
  (void)extension;
  (void)when;
  (void)eventCode;
  Of(ctx)->unexpected = 1;
  return 0;
}
static int32_t PBX_CALL OnPostAlarm(void* ctx, const char* kind, const PbxDateTime* now,
                                    const PbxDateTime* when, const char* extension,
                                    const char* eventCode) {
  (void)kind;
  (void)now;
  (void)when;
  (void)extension;
  (void)eventCode;
  Of(ctx)->unexpected = 1;
  return 0;
}
static int32_t PBX_CALL OnPostClass(void* ctx, const char* kind, const PbxDateTime* now,
                                    const char* extension, const char* classText) {
  (void)kind;
  (void)now;
  (void)extension;
  (void)classText;
  Of(ctx)->unexpected = 1;
  return 0;
}
static int32_t PBX_CALL OnLinkState(void* ctx, int32_t failing) {
  (void)ctx;
  (void)failing;
  return 0;
}
static int32_t PBX_CALL OnPort(void* ctx) {
  (void)ctx;
  return 0;
}

static int HasLog(const Exchange* x, const char* text) {
  for (int i = 0; i < x->logCount; ++i) {
    if (strcmp(x->logs[i], text) == 0) return 1;
  }
  return 0;
}

/* Reads a whole file; null when it does not exist. */
static char* ReadWholeFile(const char* path, long* size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  char* text = NULL;
  if (fseek(f, 0, SEEK_END) == 0) {
    const long n = ftell(f);
    if (n >= 0 && fseek(f, 0, SEEK_SET) == 0) {
      text = (char*)malloc((size_t)n + 1);
      if (text != NULL && fread(text, 1, (size_t)n, f) == (size_t)n) {
        text[n] = '\0';
        *size = n;
      } else {
        free(text);
        text = NULL;
      }
    }
  }
  fclose(f);
  return text;
}

static int FileExists(const char* path) {
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

/* <directory of this executable>\<YYYYMMDD>-COM<port>.trace for the given day. */
static void TracePath(char* out, size_t size, const SYSTEMTIME* day) {
  char exe[4 * MAX_PATH];
  const DWORD n = GetModuleFileNameA(NULL, exe, sizeof exe);
  if (n == 0 || n >= sizeof exe) exe[0] = '\0';
  char* backslash = strrchr(exe, '\\');
  if (backslash != NULL) *backslash = '\0';
  snprintf(out, size, "%s\\%04u%02u%02u-COM%d.trace", exe, day->wYear, day->wMonth, day->wDay,
           kPortNumber);
}

static int CountOccurrences(const char* text, const char* what) {
  int count = 0;
  for (const char* p = strstr(text, what); p != NULL; p = strstr(p + 1, what))
    ++count;
  return count;
}

static void CheckTrace(const SYSTEMTIME* before, const SYSTEMTIME* after) {
  char path[8 * MAX_PATH];
  TracePath(path, sizeof path, after);
  if (!FileExists(path)) TracePath(path, sizeof path, before);
  long size = 0;
  char* text = ReadWholeFile(path, &size);
  Check(text != NULL, "trace file %s exists", path);
  if (text == NULL) return;
  /* Seven frames written, four read: three ACKs and the call record. */
  Check(CountOccurrences(text, " TX: ") == 7, "trace holds 7 TX lines, found %d",
        CountOccurrences(text, " TX: "));
  Check(CountOccurrences(text, " RX: ") == 4, "trace holds 4 RX lines, found %d",
        CountOccurrences(text, " RX: "));
  Check(CountOccurrences(text, "\r\n") == 11, "trace has 11 lines ended by CR LF, found %d",
        CountOccurrences(text, "\r\n"));
  Check(size >= 2 && text[size - 2] == '\r' && text[size - 1] == '\n', "trace ends with CR LF");
  Check(strstr(text, " HEX ED ED ED ED ED ED ED 12 04 00 FB FF 01 01 D6 D6  BCD ") != NULL,
        "trace shows the link-start frame as transmitted");
  Check(strstr(text, " HEX: ED ED ED ED ED ED ED 12 36 00 C9 FF 01 01 01 11 05 D7 07 ") != NULL,
        "trace shows the call record as received");
  free(text);
}

static void CheckDumpFile(void) {
  long size = 0;
  char* text = ReadWholeFile("PACKET.TRC", &size);
  Check(text != NULL, "PACKET.TRC exists in the current directory");
  if (text == NULL) return;
  Check(size == kDumpEntrySize, "PACKET.TRC holds one %d-byte entry, found %ld bytes",
        kDumpEntrySize, size);
  if (size == kDumpEntrySize) {
    char hex[3 * kRecordSize + 1];
    for (int i = 0; i < kRecordSize; ++i)
      snprintf(hex + 3 * i, 4, "%02X ", kCallRecord[i]);
    Check(memcmp(text, "\r\n", 2) == 0, "dump entry starts with an empty line");
    Check(text[4] == '.' && text[7] == '.' && text[12] == ' ' && text[15] == ':',
          "dump entry date reads dd.mm.yyyy hh:mm: %.16s", text + 2);
    Check(memcmp(text + 18, "\r\n", 2) == 0, "dump entry date ends with CR LF");
    Check(memcmp(text + 20, hex, 3 * kRecordSize) == 0, "dump entry holds the 50 data bytes");
    Check(memcmp(text + 170, "\r\n", 2) == 0, "dump entry ends with CR LF");
  }
  free(text);
  Check(!FileExists("PACKET.LONG"), "no PACKET.LONG for a call shorter than an hour");
}

static void CheckCallRecord(const Exchange* x) {
  /* 17.05.2007 is day 39219 after 30.12.1899; 14:32 is 872 minutes into it. */
  const double day = 39219.0;
  Check(x->callRecords == 1, "one call record posted, found %d", x->callRecords);
  Check(x->kind == 11, "call record kind 11, found %d", (int)x->kind);
  Check(x->callDate.status == PBX_DATETIME_VALID && fabs(x->callDate.value - day) < 1e-6,
        "call date 17.05.2007, found %f", x->callDate.value);
  Check(
      x->start.status == PBX_DATETIME_VALID && fabs(x->start.value - (day + 872.0 / 1440.0)) < 1e-6,
      "call start 17.05.2007 14:32, found %f", x->start.value);
  Check(
      x->duration.status == PBX_DATETIME_VALID && fabs(x->duration.value - 222.0 / 86400.0) < 1e-7,
      "duration 00:03:42, found %f", x->duration.value);
  Check(strcmp(x->extension, "101") == 0, "extension 101, found %s", x->extension);
  Check(x->meterPulses == 300, "300 meter pulses, found %d", (int)x->meterPulses);
  Check(x->zero1 == 0 && x->zero2 == 0, "the two reserved arguments are 0");
  Check(strcmp(x->calledNumber, "0915551234") == 0, "called number 0915551234, found %s",
        x->calledNumber);
}

static void FillHost(HostInterface* host, Exchange* x) {
  memset(host, 0, sizeof *host);
  host->hostContext = x;
  host->GetNextRequest = OnUnexpectedSlot;
  host->RequestRetried = OnUnexpectedSlot;
  host->RequestDone = OnUnexpectedSlot;
  host->RequestFailed = OnRequestFailed;
  host->SetLineControl = OnSetLineControl;
  host->ReadByte = OnReadByte;
  host->WriteBytes = OnWriteBytes;
  host->StopRequested = OnStopRequested;
  host->WakeupEvent = OnWakeupEvent;
  host->PostCallRecord = OnPostCallRecord;
  host->PostRoomStatus = OnPostRoomStatus;
  host->PostWakeup = OnPostWakeup;
  host->PostAlarmAck = OnPostAlarmAck;
  host->AlarmEvent = OnAlarmEvent;
  host->PostAlarm = OnPostAlarm;
  host->PostClass = OnPostClass;
  host->Log = OnLog;
  host->LinkState = OnLinkState;
  host->OpenPort = OnPort;
  host->ClosePort = OnPort;
  host->maxRetries = 5;
  host->responseTimeout = 5;
  host->hostRequestsEnabled = 0;
  host->portNumber = kPortNumber;
}

int main(void) {
  static Exchange exchange;
  static HostInterface host;

  /* Each run starts from no files of its own. */
  SYSTEMTIME before;
  GetLocalTime(&before);
  char tracePath[8 * MAX_PATH];
  TracePath(tracePath, sizeof tracePath, &before);
  DeleteFileA(tracePath);
  DeleteFileA("PACKET.TRC");
  DeleteFileA("PACKET.LONG");

  /* The scripted record frame carries exactly the record checked below. */
  Check(FrameType(kCallRecordFrame, (int32_t)sizeof kCallRecordFrame) == 0x01 &&
            memcmp(kCallRecordFrame + 15, kCallRecord, kRecordSize) == 0,
        "the scripted call record frame is well formed");

  HMODULE dll = LoadLibraryA("pbxdriver.dll");
  Check(dll != NULL, "LoadLibraryA(pbxdriver.dll), error %lu", GetLastError());
  if (dll == NULL) return 1;
  /* GetProcAddress hands back a generic function pointer; void (*)(void) is the
   * neutral step between it and Run's real type. */
  RunFunction run = (RunFunction)(void (*)(void))GetProcAddress(dll, "Run");
  Check(run != NULL, "GetProcAddress(Run)");
  if (run == NULL) return 1;

  FillHost(&host, &exchange);
  exchange.startTick = GetTickCount();
  const int32_t result = run(&host);
  const DWORD elapsed = GetTickCount() - exchange.startTick;
  SYSTEMTIME after;
  GetLocalTime(&after);

  Check(result == PBX_RUN_ENDED, "Run returns 0, returned %d", (int)result);
  Check(!exchange.timedOut, "the run ended within %d ms", kRunLimitMs);
  Check(!exchange.unexpected, "no unexpected callback, frame or log stamp");
  Check(strcmp(exchange.events, kExpectedEvents) == 0, "line events\n  expected %s\n  found    %s",
        kExpectedEvents, exchange.events);
  Check(exchange.readAt == exchange.queued, "the driver read every byte the exchange sent");
  Check(HasLog(&exchange, "Poslan je INICOLL"), "log: Poslan je INICOLL");
  Check(HasLog(&exchange, "Poslano je: STARTHOST"), "log: Poslano je: STARTHOST");
  Check(HasLog(&exchange, "Primljen je ACK"), "log: Primljen je ACK");
  Check(HasLog(&exchange, kCallLogLine), "log: the call record line in Windows-1250");
  CheckCallRecord(&exchange);
  CheckTrace(&before, &after);
  CheckDumpFile();
  Check(FreeLibrary(dll) != 0, "FreeLibrary");

  if (failures != 0) {
    printf("driver log (%d lines):\n", exchange.logCount);
    for (int i = 0; i < exchange.logCount; ++i)
      printf("  %s\n", exchange.logs[i]);
  }
  printf("c_host_win32: run took %lu ms; %d passed, %d failed\n", (unsigned long)elapsed,
         checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
