/* SPDX-License-Identifier: Apache-2.0 */
/*
 * pbxwinhost: a small Windows front office for pbxdriver.dll, written to be read.
 *
 * It loads the driver at run time (LoadLibraryA, GetProcAddress("Run")), fills a
 * HostInterface with its callbacks and settings and calls Run, starting it again
 * after a pause whenever a run ends, until Ctrl-C. Around the driver it does what
 * every host must do:
 *
 *   - the serial port through the Win32 API: CreateFile, SetCommState with
 *     every field of the DCB set (nothing left from the port's last user),
 *     SetCommTimeouts (the read timeout of ReadByte), ReadFile, WriteFile,
 *     ClearCommError after a line error, EscapeCommFunction for the line
 *     control (DTR or RTS). A port that cannot be opened is tried again after
 *     1 s, then 2, 4, ... up to every 30 s, with one console line when it goes
 *     and one when it is back;
 *   - commands for the exchange from a plain text queue file, one a line:
 *       64 101 06:30   wake-up call for extension 101 at the next 06:30
 *       65 101         cancel the wake-up call of 101
 *       63 102 3       class of service 3 for extension 102
 *       74 215         close the telephone of 215
 *       75 215         clear the meter pulses of 215
 *     The file is followed as it grows; a line counts once it ends with a
 *     newline. Where the last finished command ends is kept in <file>.pos, so a
 *     restarted host goes on from there. A command the exchange did not answer
 *     (the cable was out) is not finished: it is sent again once the link is
 *     back;
 *   - every record appended to a CSV file in UTF-8 (the driver's texts are
 *     Windows-1250), each record once: a copy the exchange sends again because
 *     the driver's ACK was lost on the line is recognised by its content;
 *   - the operator log printed with its times, and one line when the exchange
 *     refuses the host login (a wrong PBX_HOST_PASSWORD).
 *
 * Plain C11 and the Win32 API only: it builds with MinGW-w64 and with MSVC (see
 * README.md beside this file).
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
/* After windows.h: the OLE date-time conversions. */
#include <oleauto.h>

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pbxdriver/pbxdriver.h"

typedef int32_t(PBX_CALL* RunFunction)(HostInterface* host);

enum {
  kMaxCommands = 64,
  kLineSize = 512,
  kKeySize = 256,
  kRecentRecords = 64,        /* records remembered to recognise copies */
  kCopyWindowMs = 15 * 60000, /* a copy comes within minutes of the original */
  kFirstReopenMs = 1000,      /* a port that cannot be opened: tried again after */
  kLongestReopenMs = 30000,   /* ... doubling up to this */
  kNoAnswerTries = 5          /* sends of a command that gets no answer with the link up */
};

/* ---- settings from the command line ---- */

typedef struct Settings {
  int portNumber;
  DWORD baud;
  BYTE parity;   /* NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY */
  BYTE stopBits; /* ONESTOPBIT, TWOSTOPBITS */
  int useRts;    /* the line control drives RTS instead of DTR */
  DWORD readTimeoutMs;
  int maxRetries;
  int responseTimeout;
  DWORD restartPauseMs;
  DWORD seconds; /* 0: until Ctrl-C */
  const char* queuePath;
  const char* csvPath;
  const char* dllPath;
} Settings;

/* ---- the host's state ---- */

typedef struct Command {
  char text[64]; /* the queue line, for the log */
  char code[3];
  char extension[8];
  char classValue[2];
  int hour;
  int minute;
  long endOffset; /* where its line ends in the queue file */
  int noAnswers;  /* times the driver failed it for want of an answer */
} Command;

typedef struct Recent {
  char key[kKeySize];
  DWORD tick;
} Recent;

typedef struct Host {
  Settings settings;
  HANDLE port;
  int lineControlNoted;
  /* The port could not be opened: the run ends, and the main loop tries again
   * after reopenMs, doubling up to kLongestReopenMs. */
  int portOut;
  DWORD reopenMs;
  DWORD portOutSinceTick;
  unsigned long lineErrors; /* cleared with ClearCommError */
  /* The host login: sent and not yet followed by the clock setting; refusal shown. */
  int loginSent;
  int loginRefusalShown;
  /* 0 running; 1 stop asked (the driver ends its run and sends the link end);
   * 2 stop at once (ReadByte and WriteBytes answer -99). */
  volatile LONG stopLevel;
  int storeFailed;
  DWORD startTick;
  /* the command queue */
  long queueOffset;
  DWORD queueReadTick;
  Command queue[kMaxCommands];
  int queued;
  Command current; /* the command in the slot until RequestDone */
  int hasCurrent;
  int currentIsNew; /* retryCount starts at 0: a new command, or a new run */
  char failure[8];  /* result code from RequestFailed, for RequestDone */
  /* records */
  Recent recent[kRecentRecords];
  int recentNext;
  int linkFailing;
  unsigned long records, copies, commandsDone, commandsFailed;
} Host;

static Host* theHost; /* for the console control handler */
static HANDLE finished;

static Host* Of(void* ctx) {
  return (Host*)ctx;
}

/* ---- texts and times ---- */

/* Windows-1250 to UTF-8 through UTF-16, as Windows converts code pages. */
static void Utf8(const char* text, char* out, int size) {
  WCHAR wide[kLineSize];
  out[0] = '\0';
  if (text == NULL) return;
  if (MultiByteToWideChar(1250, 0, text, -1, wide, kLineSize) == 0) {
    wide[0] = L'?';
    wide[1] = 0;
  }
  if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, size, NULL, NULL) == 0) out[0] = '\0';
}

/* An OLE date-time as "YYYY-MM-DD HH:MM:SS" (or only the date); empty when invalid. */
static void FormatTime(const PbxDateTime* when, char* out, size_t size, int dateOnly) {
  SYSTEMTIME t;
  out[0] = '\0';
  if (when == NULL || when->status != PBX_DATETIME_VALID) return;
  if (!VariantTimeToSystemTime(when->value, &t)) return;
  if (dateOnly) {
    snprintf(out, size, "%04u-%02u-%02u", t.wYear, t.wMonth, t.wDay);
  } else {
    snprintf(out, size, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
             t.wMinute, t.wSecond);
  }
}

/* A record's own date-time to the minute, as the exchange stamps it. */
static void FormatMinute(const PbxDateTime* when, char* out, size_t size) {
  char full[32];
  FormatTime(when, full, sizeof full, 0);
  if (full[0] != '\0') full[16] = '\0';
  snprintf(out, size, "%s", full);
}

static void Say(const char* format, ...) {
  SYSTEMTIME now;
  va_list args;
  GetLocalTime(&now);
  printf("%04u-%02u-%02u %02u:%02u:%02u  host: ", now.wYear, now.wMonth, now.wDay, now.wHour,
         now.wMinute, now.wSecond);
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  putchar('\n');
  fflush(stdout);
}

/* ---- stopping ---- */

static int StopLevel(Host* h) {
  if (h->settings.seconds > 0 && h->stopLevel == 0 &&
      GetTickCount() - h->startTick >= h->settings.seconds * 1000) {
    Say("%lu seconds are over: stopping", (unsigned long)h->settings.seconds);
    InterlockedExchange(&h->stopLevel, 1);
  }
  return (int)h->stopLevel;
}

/* Ctrl-C or Ctrl-Break: the first asks the driver to stop (it still sends the link
 * end), the second stops at once. Closing the window or logging off gives the main
 * thread a few seconds to finish before Windows ends the process. */
static BOOL WINAPI OnConsoleControl(DWORD event) {
  const LONG level = InterlockedIncrement(&theHost->stopLevel);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    fputs(level == 1 ? "\nstopping: the driver ends its run (Ctrl-C again: at once)\n"
                     : "\nstopping at once\n",
          stdout);
    fflush(stdout);
    return TRUE;
  }
  WaitForSingleObject(finished, 4000);
  return TRUE;
}

/* Sleeps up to ms, in short steps; false when a stop was asked. */
static int Pause(Host* h, DWORD ms) {
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < ms) {
    if (StopLevel(h) != 0) return 0;
    Sleep(50);
  }
  return StopLevel(h) == 0;
}

/* ---- the serial port ---- */

/* Every field of the DCB, so that nothing is left from the port's last user: a
 * port left with fNull drops every 0x00 byte, one left with fAbortOnError fails
 * every read after a line error until the error is cleared, and one left with
 * XON/XOFF or CTS flow control swallows bytes or stops sending. */
static void FillDcb(const Settings* s, DCB* dcb) {
  memset(dcb, 0, sizeof *dcb);
  dcb->DCBlength = sizeof *dcb;
  dcb->BaudRate = s->baud;
  dcb->fBinary = TRUE;
  dcb->fParity = s->parity != NOPARITY;
  /* No flow control: the driver sets the control line itself. */
  dcb->fOutxCtsFlow = FALSE;
  dcb->fOutxDsrFlow = FALSE;
  dcb->fDtrControl = DTR_CONTROL_ENABLE;
  dcb->fDsrSensitivity = FALSE;
  dcb->fTXContinueOnXoff = TRUE;
  dcb->fOutX = FALSE;
  dcb->fInX = FALSE;
  dcb->fErrorChar = FALSE;
  dcb->fNull = FALSE;
  dcb->fRtsControl = RTS_CONTROL_ENABLE;
  dcb->fAbortOnError = FALSE;
  dcb->XonLim = 2048;
  dcb->XoffLim = 512;
  dcb->ByteSize = 8;
  dcb->Parity = s->parity;
  dcb->StopBits = s->stopBits;
  dcb->XonChar = 0x11;
  dcb->XoffChar = 0x13;
  dcb->ErrorChar = 0;
  dcb->EofChar = 0;
  dcb->EvtChar = 0;
}

/* Opens and sets up the port; 0 and the Windows error when it cannot. */
static int OpenSerial(Host* h, DWORD* error) {
  char path[32];
  DCB dcb;
  COMMTIMEOUTS timeouts;
  const Settings* s = &h->settings;
  /* \\.\COMn reaches every port, also COM10 and above. */
  snprintf(path, sizeof path, "\\\\.\\COM%d", s->portNumber);
  h->port = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (h->port == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return 0;
  }
  FillDcb(s, &dcb);
  /* A read of one byte returns when the byte is there or after the read timeout:
   * that is the driver's ReadByte. A write may take up to two seconds. */
  timeouts.ReadIntervalTimeout = 0;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = s->readTimeoutMs;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = 2000;
  if (!SetCommState(h->port, &dcb) || !SetCommTimeouts(h->port, &timeouts)) {
    *error = GetLastError();
    Say("cannot set up COM%d (error %lu)", s->portNumber, *error);
    CloseHandle(h->port);
    h->port = INVALID_HANDLE_VALUE;
    return 0;
  }
  PurgeComm(h->port, PURGE_RXCLEAR | PURGE_TXCLEAR);
  return 1;
}

static void CloseSerial(Host* h) {
  if (h->port != INVALID_HANDLE_VALUE) CloseHandle(h->port);
  h->port = INVALID_HANDLE_VALUE;
}

/* Opens the port, and tells the operator when it goes and when it is back: one
 * line for each, however many tries lie between. */
static int OpenPortNoted(Host* h) {
  DWORD error = 0;
  if (OpenSerial(h, &error)) {
    if (h->portOut) {
      Say("COM%d is open again (out for %lu s)", h->settings.portNumber,
          (unsigned long)((GetTickCount() - h->portOutSinceTick) / 1000));
    }
    h->portOut = 0;
    h->reopenMs = kFirstReopenMs;
    return 1;
  }
  if (!h->portOut) {
    Say("COM%d cannot be opened (error %lu): trying again in %lu s, then less often, up to "
        "every %d s",
        h->settings.portNumber, error, (unsigned long)(kFirstReopenMs / 1000),
        kLongestReopenMs / 1000);
    h->portOut = 1;
    h->portOutSinceTick = GetTickCount();
    h->reopenMs = kFirstReopenMs;
  }
  return 0;
}

/* The wait before the next try of a port that is out: 1 s, 2 s, 4 s ... 30 s. */
static DWORD NextReopenPause(Host* h) {
  const DWORD pause = h->reopenMs;
  h->reopenMs = pause * 2 < kLongestReopenMs ? pause * 2 : kLongestReopenMs;
  return pause;
}

/* A line error (framing, parity, overrun, a break) stays pending until it is
 * cleared; with fAbortOnError every read and write fails until then. */
static void ClearLineError(Host* h) {
  DWORD errors = 0;
  COMSTAT status;
  if (!ClearCommError(h->port, &errors, &status) || errors == 0) return;
  if (h->lineErrors++ == 0) {
    Say("line error on COM%d (flags 0x%lx), cleared; further ones are counted",
        h->settings.portNumber, (unsigned long)errors);
  }
}

static int32_t PBX_CALL OnReadByte(void* ctx, uint8_t* byte) {
  Host* h = Of(ctx);
  DWORD got = 0;
  if (StopLevel(h) != 0) return PBX_IO_ABORT;
  if (h->port == INVALID_HANDLE_VALUE) {
    Sleep(h->settings.readTimeoutMs); /* a closed port is as slow as a silent one */
    return 1;
  }
  if (!ReadFile(h->port, byte, 1, &got, NULL)) {
    ClearLineError(h);
    return 2;
  }
  return got == 1 ? PBX_IO_OK : 1; /* 1: the read timeout ran out */
}

/* The whole buffer or a failure code (a Windows error number). The first stop
 * request still lets the link-end packet out; only a stop at once aborts. */
static int32_t PBX_CALL OnWriteBytes(void* ctx, const uint8_t* bytes, int32_t count) {
  Host* h = Of(ctx);
  int32_t done = 0;
  if (StopLevel(h) >= 2) return PBX_IO_ABORT;
  if (h->port == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  while (done < count) {
    DWORD wrote = 0;
    if (!WriteFile(h->port, bytes + done, (DWORD)(count - done), &wrote, NULL)) {
      const DWORD error = GetLastError();
      ClearLineError(h);
      return (int32_t)error;
    }
    if (wrote == 0) return ERROR_TIMEOUT;
    done += (int32_t)wrote;
  }
  return PBX_IO_OK;
}

/* Some lines have no DTR or RTS (a pseudo-terminal under Wine, a three-wire
 * cable): the driver goes on without it, so this is a note, not an error. */
static int32_t PBX_CALL OnSetLineControl(void* ctx, int32_t level) {
  Host* h = Of(ctx);
  const int rts = h->settings.useRts;
  const DWORD function = rts ? (level ? SETRTS : CLRRTS) : (level ? SETDTR : CLRDTR);
  if (h->port == INVALID_HANDLE_VALUE) return 0;
  if (!EscapeCommFunction(h->port, function) && !h->lineControlNoted) {
    Say("note: COM%d cannot set %s (error %lu); the link goes on without it",
        h->settings.portNumber, rts ? "RTS" : "DTR", GetLastError());
    h->lineControlNoted = 1;
  }
  return 0;
}

/* The driver checks the port after the repeats of a request ran out. When the
 * port cannot be opened the run ends (StopRequested), and the main loop tries
 * again with a growing pause, instead of the driver on every pass. */
static int32_t PBX_CALL OnOpenPort(void* ctx) {
  Host* h = Of(ctx);
  CloseSerial(h);
  return OpenPortNoted(h) ? 0 : -1;
}

static int32_t PBX_CALL OnClosePort(void* ctx) {
  CloseSerial(Of(ctx));
  return 0;
}

static int32_t PBX_CALL OnStopRequested(void* ctx) {
  Host* h = Of(ctx);
  return StopLevel(h) != 0 || h->storeFailed || h->portOut;
}

/* ---- the command queue ---- */

static int AllDigits(const char* text, size_t most) {
  const size_t n = strlen(text);
  if (n == 0 || n > most) return 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
  }
  return 1;
}

/* "HH:MM", 00:00 to 23:59. */
static int ParseTime(const char* text, int* hour, int* minute) {
  if (strlen(text) != 5 || text[2] != ':') return 0;
  for (int i = 0; i < 5; ++i) {
    if (i != 2 && (text[i] < '0' || text[i] > '9')) return 0;
  }
  *hour = (text[0] - '0') * 10 + (text[1] - '0');
  *minute = (text[3] - '0') * 10 + (text[4] - '0');
  return *hour <= 23 && *minute <= 59;
}

/* One queue line into a command; false (and the reason) when it is not one. */
static int ParseCommand(const char* line, Command* c, const char** why) {
  char code[8] = "", extension[16] = "", argument[16] = "", extra[2] = "";
  const int n = sscanf(line, "%7s %15s %15s %1s", code, extension, argument, extra);
  const int takesArgument = strcmp(code, "63") == 0 || strcmp(code, "64") == 0;
  memset(c, 0, sizeof *c);
  snprintf(c->text, sizeof c->text, "%s %s%s%s", code, extension, n > 2 ? " " : "", argument);
  snprintf(c->code, sizeof c->code, "%s", code);
  snprintf(c->extension, sizeof c->extension, "%s", extension);
  snprintf(c->classValue, sizeof c->classValue, "%s", argument);
  *why = NULL;
  if (strstr(" 63 64 65 74 75 ", code) == NULL || strlen(code) != 2) {
    *why = "unknown code (63, 64, 65, 74, 75)";
  } else if (n != (takesArgument ? 3 : 2)) {
    *why = takesArgument ? "expected: code extension argument" : "expected: code extension";
  } else if (!AllDigits(extension, 6)) {
    *why = "the extension is one to six digits";
  } else if (strcmp(code, "63") == 0 && !AllDigits(argument, 1)) {
    *why = "63 takes a class digit 0 to 9";
  } else if (strcmp(code, "64") == 0 && !ParseTime(argument, &c->hour, &c->minute)) {
    *why = "64 takes a time HH:MM";
  }
  return *why == NULL;
}

/* How far the queue file is done survives a restart of the host, so that no
 * command is sent twice (clearing a meter twice would lose the pulses between):
 * <queue file>.pos holds the offset after the last finished command. */
static void PositionPath(const Host* h, char* out, size_t size) {
  snprintf(out, size, "%s.pos", h->settings.queuePath);
}

static void SavePosition(const Host* h, long offset) {
  char path[MAX_PATH + 8];
  FILE* f;
  PositionPath(h, path, sizeof path);
  f = fopen(path, "wb");
  if (f == NULL) return;
  fprintf(f, "%ld\n", offset);
  fclose(f);
}

/* 0 when there is none, or when the queue file is shorter (it was started anew). */
static long LoadPosition(const Host* h) {
  char path[MAX_PATH + 8];
  long offset = 0, size = 0;
  FILE* f;
  PositionPath(h, path, sizeof path);
  f = fopen(path, "rb");
  if (f == NULL) return 0;
  if (fscanf(f, "%ld", &offset) != 1 || offset < 0) offset = 0;
  fclose(f);
  f = fopen(h->settings.queuePath, "rb");
  if (f != NULL && fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (f != NULL) fclose(f);
  return offset <= size ? offset : 0;
}

/* Takes the whole lines added to the queue file since the last look. */
static void ReadQueue(Host* h) {
  char line[kLineSize];
  FILE* f = fopen(h->settings.queuePath, "rb");
  if (f == NULL) return;
  if (fseek(f, h->queueOffset, SEEK_SET) == 0) {
    while (fgets(line, sizeof line, f) != NULL) {
      const size_t n = strlen(line);
      Command c;
      const char* why;
      if (n == sizeof line - 1 && line[n - 1] != '\n') {
        /* Too long for a command: skipped up to its newline, once that is written. */
        int ch = 0;
        long skipped = (long)n;
        while ((ch = fgetc(f)) != EOF && ch != '\n')
          ++skipped;
        if (ch == EOF) break;
        h->queueOffset += skipped + 1;
        Say("queue: a line of %ld characters ignored", skipped);
        continue;
      }
      if (n == 0 || line[n - 1] != '\n') break; /* not written whole yet */
      if (h->queued == kMaxCommands) break;     /* the rest waits in the file */
      h->queueOffset += (long)n;
      line[strcspn(line, "\r\n")] = '\0';
      if (strspn(line, " \t") == strlen(line) || line[0] == '#') continue;
      if (!ParseCommand(line, &c, &why)) {
        Say("queue: \"%s\" ignored: %s", line, why);
      } else {
        c.endOffset = h->queueOffset;
        h->queue[h->queued++] = c;
        Say("queued: %s", c.text);
      }
    }
  }
  fclose(f);
}

static double OleDate(const SYSTEMTIME* t) {
  double value = 0.0;
  SYSTEMTIME copy = *t;
  SystemTimeToVariantTime(&copy, &value);
  return value;
}

/* Fills the slot from the command. The wake-up date is that of the next hh:mm. */
static void FillSlot(const Command* c, HostRequest* slot) {
  SYSTEMTIME now, day;
  GetLocalTime(&now);
  day = now;
  day.wHour = day.wMinute = day.wSecond = day.wMilliseconds = 0;
  snprintf(slot->code, sizeof slot->code, "%s", c->code);
  snprintf(slot->extension, sizeof slot->extension, "%s", c->extension);
  snprintf(slot->classValue, sizeof slot->classValue, "%s", c->classValue);
  slot->wakeupDate.value = OleDate(&day);
  if (strcmp(c->code, "64") == 0 && (c->hour * 60 + c->minute) <= (now.wHour * 60 + now.wMinute)) {
    slot->wakeupDate.value += 1.0;
  }
  slot->wakeupDate.status = PBX_DATETIME_VALID;
  slot->wakeupTime.value = slot->wakeupDate.value + (c->hour * 60 + c->minute) / 1440.0;
  slot->wakeupTime.status = PBX_DATETIME_VALID;
  slot->awaitingReply = 1;
}

static int32_t PBX_CALL OnGetNextRequest(void* ctx, HostRequest* slot) {
  Host* h = Of(ctx);
  if (StopLevel(h) != 0) return 1; /* positive: end the run */
  if (!h->hasCurrent) {
    /* The driver asks on every quiet pass: the file is looked at twice a second. */
    if (GetTickCount() - h->queueReadTick >= 500) {
      h->queueReadTick = GetTickCount();
      ReadQueue(h);
    }
    if (h->queued == 0) return -1;
    h->current = h->queue[0];
    memmove(h->queue, h->queue + 1, sizeof h->queue[0] * (size_t)(h->queued - 1));
    --h->queued;
    h->hasCurrent = 1;
    h->currentIsNew = 1;
    h->failure[0] = '\0';
  }
  /* The same command is handed back while the driver repeats it, with the repeat
   * count the driver left in the slot. */
  FillSlot(&h->current, slot);
  if (h->currentIsNew) slot->retryCount = 0;
  h->currentIsNew = 0;
  return 0;
}

static int32_t PBX_CALL OnRequestRetried(void* ctx, HostRequest* slot) {
  Say("no answer yet, repeat %d: %s", (int)slot->retryCount, Of(ctx)->current.text);
  return 0;
}

static int32_t PBX_CALL OnRequestFailed(void* ctx, const char* resultCode, HostRequest* slot) {
  Host* h = Of(ctx);
  (void)slot;
  snprintf(h->failure, sizeof h->failure, "%s", resultCode != NULL ? resultCode : "?");
  return 0;
}

/* A command the exchange did not answer (PBX_RESULT_NO_ANSWER: the cable or the
 * port was out, or the exchange was down) is not finished: it stays the current
 * command, the queue position stays before it, and it is handed to the driver
 * again once the link is back. Only a command that also goes unanswered
 * kNoAnswerTries times is given up, so that one the exchange never answers does
 * not hold the queue for ever. Refused (0002) and unknown (0003) commands are
 * finished. */
static int32_t PBX_CALL OnRequestDone(void* ctx, HostRequest* slot) {
  Host* h = Of(ctx);
  (void)slot;
  if (!h->hasCurrent) return 0;
  if (strcmp(h->failure, PBX_RESULT_NO_ANSWER) == 0 && ++h->current.noAnswers < kNoAnswerTries) {
    Say("no answer (%s): %s is sent again once the link is back", h->failure, h->current.text);
    h->currentIsNew = 1;
    h->failure[0] = '\0';
    return 0;
  }
  if (h->failure[0] != '\0') {
    ++h->commandsFailed;
    Say("failed (%s): %s", h->failure, h->current.text);
  } else {
    ++h->commandsDone;
    Say("done: %s", h->current.text);
  }
  SavePosition(h, h->current.endOffset);
  h->hasCurrent = 0;
  return 0;
}

/* ---- records ---- */

/* A CSV field: quoted when it holds a comma, a quote or a line break; a leading
 * apostrophe when a spreadsheet would take it for a formula. */
static void AppendField(char* row, size_t size, const char* text, int last) {
  char field[kLineSize];
  size_t used = strlen(row);
  size_t n = 0;
  const int quote = strpbrk(text, ",\"\r\n") != NULL;
  if (quote) field[n++] = '"';
  if (text[0] != '\0' && strchr("=+-@\t\r", text[0]) != NULL) field[n++] = '\'';
  for (const char* p = text; *p != '\0' && n + 3 < sizeof field; ++p) {
    if (*p == '"') field[n++] = '"';
    field[n++] = *p;
  }
  if (quote) field[n++] = '"';
  field[n] = '\0';
  snprintf(row + used, size - used, "%s%s", field, last ? "" : ",");
}

/* Is this record a copy of one stored in the last minutes? */
static int SeenBefore(const Host* h, const char* key) {
  const DWORD now = GetTickCount();
  for (int i = 0; i < kRecentRecords; ++i) {
    const Recent* r = &h->recent[i];
    if (r->key[0] != '\0' && now - r->tick < kCopyWindowMs && strcmp(r->key, key) == 0) return 1;
  }
  return 0;
}

static void Remember(Host* h, const char* key) {
  snprintf(h->recent[h->recentNext].key, kKeySize, "%s", key);
  h->recent[h->recentNext].tick = GetTickCount();
  h->recentNext = (h->recentNext + 1) % kRecentRecords;
}

/* Appends one row to the CSV file:
 *   received_at,kind,extension,time,duration_s,meter_pulses,number,status
 * The texts (Windows-1250) are written as UTF-8. Returns 0 (taken), or 1 when the
 * file cannot be written: the host then refuses the record and asks to stop, so the
 * driver answers NACK and the exchange keeps the record. */
static int32_t StoreRecord(Host* h, const char* kind, const char* extension, const char* time,
                           const char* duration, const char* pulses, const char* number,
                           const char* status, int mayBeCopy) {
  const char* texts[7];
  char utf8[7][kLineSize / 4];
  char key[kKeySize] = "";
  char row[kLineSize];
  SYSTEMTIME now;
  FILE* f;
  texts[0] = kind;
  texts[1] = extension;
  texts[2] = time;
  texts[3] = duration;
  texts[4] = pulses;
  texts[5] = number;
  texts[6] = status;
  for (int i = 0; i < 7; ++i) {
    Utf8(texts[i] != NULL ? texts[i] : "", utf8[i], (int)sizeof utf8[i]);
    AppendField(key, sizeof key, utf8[i], i == 6);
  }
  if (mayBeCopy && SeenBefore(h, key)) {
    ++h->copies;
    Say("copy of a stored record, not stored again: %s", key);
    return 0;
  }
  GetLocalTime(&now);
  snprintf(row, sizeof row, "%04u-%02u-%02u %02u:%02u:%02u,%s\r\n", now.wYear, now.wMonth, now.wDay,
           now.wHour, now.wMinute, now.wSecond, key);
  f = fopen(h->settings.csvPath, "ab");
  /* A new file starts with the header line. */
  if (f != NULL && fseek(f, 0, SEEK_END) == 0 && ftell(f) == 0) {
    fputs("received_at,kind,extension,time,duration_s,meter_pulses,number,status\r\n", f);
  }
  if (f == NULL || fputs(row, f) < 0 || fclose(f) != 0) {
    Say("cannot write %s: the record is refused and the host stops", h->settings.csvPath);
    h->storeFailed = 1;
    return 1;
  }
  if (mayBeCopy) Remember(h, key);
  ++h->records;
  return 0;
}

static int32_t PBX_CALL OnPostCallRecord(void* ctx, int32_t kind, const PbxDateTime* callDate,
                                         const PbxDateTime* start, const PbxDateTimeSpan* duration,
                                         const char* extension, int32_t meterPulses, int32_t zero1,
                                         int32_t zero2, const char* calledNumber) {
  char time[32], seconds[16], pulses[16];
  (void)kind; /* always 11 */
  (void)callDate;
  (void)zero1;
  (void)zero2;
  FormatMinute(start, time, sizeof time);
  snprintf(seconds, sizeof seconds, "%.0f", floor(duration->value * 86400.0 + 0.5));
  snprintf(pulses, sizeof pulses, "%d", (int)meterPulses);
  return StoreRecord(Of(ctx), "11", extension, time, seconds, pulses, calledNumber, "", 1);
}

static int32_t PBX_CALL OnPostRoomStatus(void* ctx, const char* kind, const PbxDateTime* when,
                                         const PbxDateTime* when2, const char* extension,
                                         const char* status1, const char* status2) {
  char time[32], status[80];
  (void)when2; /* the same date-time again */
  FormatMinute(when, time, sizeof time);
  snprintf(status, sizeof status, "%s-%s", status1, status2);
  return StoreRecord(Of(ctx), kind, extension, time, "", "", "", status, 1);
}

/* Wake-up results from the exchange (28, 29), and the confirmations of the host's
 * own commands 64 and 65 (14, 15), which are no copies whatever they repeat. */
static int32_t PBX_CALL OnPostWakeup(void* ctx, const char* kind, const PbxDateTime* first,
                                     const PbxDateTime* second, const char* extension,
                                     const PbxDateTime* third, const char* eventCode) {
  char time[32];
  const int confirmation = strcmp(kind, "14") == 0 || strcmp(kind, "15") == 0;
  (void)first;
  (void)second;
  if (confirmation) {
    FormatTime(third, time, sizeof time, 1);
  } else {
    FormatMinute(third, time, sizeof time);
  }
  return StoreRecord(Of(ctx), kind, extension, time, "", "", "", eventCode, !confirmation);
}

static int32_t PBX_CALL OnPostAlarmAck(void* ctx, const char* kind, const PbxDateTime* when,
                                       const PbxDateTime* when2, const char* extension) {
  char time[32];
  (void)when2;
  FormatMinute(when, time, sizeof time);
  return StoreRecord(Of(ctx), kind, extension, time, "", "", "", "", 1);
}

static int32_t PBX_CALL OnPostAlarm(void* ctx, const char* kind, const PbxDateTime* now,
                                    const PbxDateTime* when, const char* extension,
                                    const char* eventCode) {
  char time[32];
  (void)now;
  FormatMinute(when, time, sizeof time);
  return StoreRecord(Of(ctx), kind, extension, time, "", "", "", eventCode, 1);
}

static int32_t PBX_CALL OnPostClass(void* ctx, const char* kind, const PbxDateTime* now,
                                    const char* extension, const char* classText) {
  (void)now;
  return StoreRecord(Of(ctx), kind, extension, "", "", "", "", classText, 1);
}

/* Events ask for the operator's attention; they are shown, the record follows. */
static int32_t PBX_CALL OnWakeupEvent(void* ctx, const char* extension, const PbxDateTime* now,
                                      const char* eventCode) {
  (void)ctx;
  (void)now;
  Say("EVENT: wake-up call of %s not answered (%s)", extension, eventCode);
  return 0;
}

static int32_t PBX_CALL OnAlarmEvent(void* ctx, const char* extension, const PbxDateTime* when,
                                     const char* eventCode) {
  (void)ctx;
  (void)when;
  Say("EVENT: alarm in %s (%s)", extension, eventCode);
  return 0;
}

/* ---- the operator log and the link state ---- */

/* The login is answered like any request: the clock setting follows its ACK; a
 * NACK or ERR in between is the exchange refusing the password. Shown once until
 * a login succeeds; the driver repeats the login meanwhile. (The driver's texts
 * are for people; these three are plain ASCII and fixed.) */
static void FollowLogin(Host* h, const char* text) {
  if (strcmp(text, "Poslano je: STARTHOST") == 0) {
    h->loginSent = 1;
  } else if (strcmp(text, "Poslano je: IMPORADATA") == 0) {
    h->loginSent = 0;
    h->loginRefusalShown = 0;
  } else if (h->loginSent &&
             (strcmp(text, "Primljen je NACK") == 0 || strcmp(text, "Primljen je ERR") == 0)) {
    h->loginSent = 0;
    if (!h->loginRefusalShown) {
      Say("the exchange refused the host login: check PBX_HOST_PASSWORD (the driver tries again)");
      h->loginRefusalShown = 1;
    }
  }
}

static int32_t PBX_CALL OnLog(void* ctx, const PbxDateTime* when, const char* text) {
  char time[32], line[kLineSize];
  FormatTime(when, time, sizeof time, 0);
  Utf8(text, line, (int)sizeof line);
  printf("%-19s  %s\n", time, line);
  fflush(stdout);
  FollowLogin(Of(ctx), text);
  return 0;
}

/* Reported on every seventh silent pass and after every silent stretch: only the
 * changes are shown. */
static int32_t PBX_CALL OnLinkState(void* ctx, int32_t failing) {
  Host* h = Of(ctx);
  if ((failing != 0) != h->linkFailing) {
    h->linkFailing = failing != 0;
    Say(failing ? "the exchange does not answer" : "the exchange answers again");
  }
  return 0;
}

/* ---- start ---- */

static void FillInterface(HostInterface* block, Host* h) {
  memset(block, 0, sizeof *block);
  block->hostContext = h;
  block->GetNextRequest = OnGetNextRequest;
  block->RequestRetried = OnRequestRetried;
  block->RequestDone = OnRequestDone;
  block->RequestFailed = OnRequestFailed;
  block->SetLineControl = OnSetLineControl;
  block->ReadByte = OnReadByte;
  block->WriteBytes = OnWriteBytes;
  block->StopRequested = OnStopRequested;
  block->WakeupEvent = OnWakeupEvent;
  block->PostCallRecord = OnPostCallRecord;
  block->PostRoomStatus = OnPostRoomStatus;
  block->PostWakeup = OnPostWakeup;
  block->PostAlarmAck = OnPostAlarmAck;
  block->AlarmEvent = OnAlarmEvent;
  block->PostAlarm = OnPostAlarm;
  block->PostClass = OnPostClass;
  block->Log = OnLog;
  block->LinkState = OnLinkState;
  block->OpenPort = OnOpenPort;
  block->ClosePort = OnClosePort;
  block->maxRetries = h->settings.maxRetries;
  block->responseTimeout = h->settings.responseTimeout;
  block->hostRequestsEnabled = 1;
  block->portNumber = h->settings.portNumber;
}

static void Usage(void) {
  puts(
      "usage: pbxwinhost [options]\n"
      "  --port N              serial port COMn (1)\n"
      "  --baud N              baud rate (9600)\n"
      "  --parity P            none, odd, even, mark, space (none)\n"
      "  --stop-bits N         1 or 2 (1)\n"
      "  --line-control L      dtr or rts: the line the driver drives (dtr)\n"
      "  --read-timeout MS     how long a read waits for a byte (250)\n"
      "  --max-retries N       repeats of an unanswered request (20)\n"
      "  --response-timeout S  seconds before a request is sent again (5)\n"
      "  --restart-pause MS    pause before the driver runs again (2000)\n"
      "  --queue FILE          command queue file (pbxqueue.txt)\n"
      "  --csv FILE            records file (pbxrecords.csv)\n"
      "  --dll FILE            the driver (pbxdriver.dll, found beside this program)\n"
      "  --seconds N           stop after N seconds, as at Ctrl-C (0: never)\n"
      "The host-login password is the environment variable PBX_HOST_PASSWORD.");
}

static int Number(const char* text, long low, long high, long* out) {
  char* end = NULL;
  const long value = strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return 0;
  *out = value;
  return 1;
}

/* ParseArguments: 1 when the settings are complete, 0 when the command line is
   wrong, kAskedForHelp for --help. */
enum { kAskedForHelp = 2 };

static int ParseArguments(int argc, char** argv, Settings* s) {
  static const char* const parities[] = {"none", "odd", "even", "mark", "space"};
  static const BYTE parityValues[] = {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY};
  for (int i = 1; i < argc; ++i) {
    const char* name = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : NULL;
    long n = 0;
    int ok = value != NULL;
    if (strcmp(name, "--help") == 0 || strcmp(name, "-h") == 0) return kAskedForHelp;
    if (!ok) {
      fprintf(stderr, "%s needs a value\n", name);
      return 0;
    }
    ++i;
    if (strcmp(name, "--port") == 0) {
      ok = Number(value, 1, 255, &n);
      s->portNumber = (int)n;
    } else if (strcmp(name, "--baud") == 0) {
      ok = Number(value, 50, 4000000, &n);
      s->baud = (DWORD)n;
    } else if (strcmp(name, "--parity") == 0) {
      ok = 0;
      for (int p = 0; p < 5; ++p) {
        if (strcmp(value, parities[p]) == 0) {
          s->parity = parityValues[p];
          ok = 1;
        }
      }
    } else if (strcmp(name, "--stop-bits") == 0) {
      ok = Number(value, 1, 2, &n);
      s->stopBits = n == 2 ? TWOSTOPBITS : ONESTOPBIT;
    } else if (strcmp(name, "--line-control") == 0) {
      ok = strcmp(value, "dtr") == 0 || strcmp(value, "rts") == 0;
      s->useRts = strcmp(value, "rts") == 0;
    } else if (strcmp(name, "--read-timeout") == 0) {
      ok = Number(value, 1, 60000, &n);
      s->readTimeoutMs = (DWORD)n;
    } else if (strcmp(name, "--max-retries") == 0) {
      ok = Number(value, 0, 1000, &n);
      s->maxRetries = (int)n;
    } else if (strcmp(name, "--response-timeout") == 0) {
      ok = Number(value, 1, 3600, &n);
      s->responseTimeout = (int)n;
    } else if (strcmp(name, "--restart-pause") == 0) {
      ok = Number(value, 0, 3600000, &n);
      s->restartPauseMs = (DWORD)n;
    } else if (strcmp(name, "--seconds") == 0) {
      ok = Number(value, 0, 2000000, &n); /* GetTickCount counts 49 days */
      s->seconds = (DWORD)n;
    } else if (strcmp(name, "--queue") == 0) {
      s->queuePath = value;
    } else if (strcmp(name, "--csv") == 0) {
      s->csvPath = value;
    } else if (strcmp(name, "--dll") == 0) {
      s->dllPath = value;
    } else {
      fprintf(stderr, "unknown option %s\n", name);
      return 0;
    }
    if (!ok) {
      fprintf(stderr, "bad value for %s: %s\n", name, value);
      return 0;
    }
  }
  return 1;
}

int main(int argc, char** argv) {
  static Host host;
  static HostInterface block;
  HMODULE dll;
  RunFunction run;
  const Settings defaults = {.portNumber = 1,
                             .baud = 9600,
                             .parity = NOPARITY,
                             .stopBits = ONESTOPBIT,
                             .readTimeoutMs = 250,
                             .maxRetries = 20,
                             .responseTimeout = 5,
                             .restartPauseMs = 2000,
                             .queuePath = "pbxqueue.txt",
                             .csvPath = "pbxrecords.csv",
                             .dllPath = "pbxdriver.dll"};

  host.settings = defaults;
  const int parsed = ParseArguments(argc, argv, &host.settings);
  if (parsed != 1) {
    Usage();
    return parsed == kAskedForHelp ? 0 : 2;
  }
  host.port = INVALID_HANDLE_VALUE;
  host.reopenMs = kFirstReopenMs;
  host.startTick = GetTickCount();
  host.queueOffset = LoadPosition(&host);
  theHost = &host;
  finished = CreateEventA(NULL, TRUE, FALSE, NULL);
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);

  dll = LoadLibraryA(host.settings.dllPath);
  if (dll == NULL) {
    Say("cannot load %s (error %lu)", host.settings.dllPath, GetLastError());
    return 1;
  }
  /* GetProcAddress gives a generic function pointer; void (*)(void) is the neutral
   * step between it and Run's own type. */
  run = (RunFunction)(void (*)(void))GetProcAddress(dll, "Run");
  if (run == NULL) {
    Say("%s has no function Run", host.settings.dllPath);
    return 1;
  }
  Say("COM%d at %lu baud, commands from %s, records to %s", host.settings.portNumber,
      (unsigned long)host.settings.baud, host.settings.queuePath, host.settings.csvPath);

  /* One run after another until a stop: a run ends on a bad packet from the line or
   * an aborted write, and the link is started again after a pause. */
  while (StopLevel(&host) == 0 && !host.storeFailed) {
    int32_t result;
    if (!OpenPortNoted(&host)) {
      Pause(&host, NextReopenPause(&host));
      continue;
    }
    host.lineControlNoted = 0;
    host.currentIsNew = 1; /* a command left from the run before is sent anew */
    FillInterface(&block, &host);
    result = run(&block);
    CloseSerial(&host);
    Say("the driver's run ended (%d)", (int)result);
    if (StopLevel(&host) != 0 || host.storeFailed) break;
    /* A run that ended because the port is out waits as a port that is out. */
    Pause(&host, host.portOut ? NextReopenPause(&host) : host.settings.restartPauseMs);
  }

  Say("stopped: %lu records stored, %lu copies not stored again, %lu commands done, %lu failed, "
      "%lu line errors cleared",
      host.records, host.copies, host.commandsDone, host.commandsFailed, host.lineErrors);
  FreeLibrary(dll);
  SetEvent(finished);
  return host.storeFailed ? 1 : 0;
}
