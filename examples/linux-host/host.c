/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A minimal front office for the pbxdriver library on Linux: it loads the driver
 * with dlopen, fills a HostInterface with callbacks that print what happens, queues
 * one wake-up call, and makes one run on a serial device until a given number of
 * seconds have passed or Ctrl-C.
 *
 *   pbx-linux-host DEVICE [SECONDS] [LIBRARY]
 *
 * DEVICE is the exchange's serial line (/dev/ttyUSB0) or the pseudo-terminal that
 * pbxsim prints. SECONDS defaults to 30. LIBRARY defaults to the installed
 * libpbxdriver.so.0. The host-login password comes from PBX_HOST_PASSWORD, which
 * the driver reads itself.
 *
 * Built with PBX_EXAMPLE_LINKED defined, the host calls the Run it was linked
 * against instead of loading the library.
 */
#define _DEFAULT_SOURCE /* cfmakeraw */

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#ifndef PBX_EXAMPLE_LINKED
#include <dlfcn.h>
#endif

#include "pbxdriver/pbxdriver.h"
#include "pbxdriver/pbxdriver_version.h"

/* Everything the callbacks need reaches them through hostContext. */
typedef struct Host {
  const char* device;
  int fd;
  time_t stopAt;
  int wakeupQueued; /* the one request of this example, handed out once */
  int callRecords;
  iconv_t toUtf8;
} Host;

static volatile sig_atomic_t interrupted = 0;

static void OnSignal(int signal) {
  (void)signal;
  interrupted = 1;
}

/* ---- date-times: OLE Automation dates, days since 1899-12-30 ---------------- */

#define OLE_UNIX_EPOCH 25569.0 /* 1970-01-01 as an OLE date */

static void FormatDateTime(const PbxDateTime* value, char* out, size_t size) {
  if (value == NULL || value->status != PBX_DATETIME_VALID || value->value < 0) {
    snprintf(out, size, "(invalid)");
    return;
  }
  const double seconds = floor((value->value - OLE_UNIX_EPOCH) * 86400.0 + 0.5);
  const time_t t = (time_t)seconds;
  struct tm parts;
  gmtime_r(&t, &parts); /* the value is local time already: no zone applied */
  strftime(out, size, "%Y-%m-%d %H:%M:%S", &parts);
}

/* Today in local time at hour:minute, as an OLE date-time. */
static PbxDateTime LocalToday(int hour, int minute) {
  const time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = 0;
  /* timegm reads the fields as they are: local wall-clock time, no zone shift. */
  const PbxDateTime value = {OLE_UNIX_EPOCH + (double)timegm(&local) / 86400.0, PBX_DATETIME_VALID};
  return value;
}

/* ---- the operator log: Windows-1250 from the driver, UTF-8 on the terminal --- */

static void PrintText(Host* host, const char* prefix, const char* text) {
  char converted[1024];
  char* in = (char*)text;
  size_t inLeft = strlen(text);
  char* out = converted;
  size_t outLeft = sizeof converted - 1;
  if (host->toUtf8 == (iconv_t)-1 ||
      iconv(host->toUtf8, &in, &inLeft, &out, &outLeft) == (size_t)-1) {
    printf("%s%s\n", prefix, text); /* unconverted rather than lost */
    return;
  }
  *out = '\0';
  printf("%s%s\n", prefix, converted);
}

/* ---- the callbacks: all called on the thread that called Run ---------------- */

static int32_t PBX_CALL GetNextRequest(void* ctx, HostRequest* slot) {
  Host* host = ctx;
  if (host->wakeupQueued) return -1; /* nothing to send: the driver polls */
  host->wakeupQueued = 1;
  memset(slot->code, 0, sizeof slot->code);
  memset(slot->extension, 0, sizeof slot->extension);
  strcpy(slot->code, PBX_REQUEST_SET_WAKEUP);
  strcpy(slot->extension, "101");
  slot->wakeupDate = LocalToday(0, 0);
  slot->wakeupTime = LocalToday(6, 30);
  slot->retryCount = 0;    /* a new request */
  slot->awaitingReply = 1; /* wait for the answer: without it the request is sent once and
                              never completed, repeated or failed */
  printf("request: wake-up for 101 at 06:30\n");
  return 0;
}

static int32_t PBX_CALL RequestRetried(void* ctx, HostRequest* slot) {
  (void)ctx;
  printf("request %s: repeat %d\n", slot->code, (int)slot->retryCount);
  return 0;
}

static int32_t PBX_CALL RequestDone(void* ctx, HostRequest* slot) {
  (void)ctx;
  printf("request %s for %s: done\n", slot->code, slot->extension);
  return 0;
}

static int32_t PBX_CALL RequestFailed(void* ctx, const char* result, HostRequest* slot) {
  (void)ctx;
  printf("request %s for %s: failed (%s)\n", slot->code, slot->extension, result);
  return 0;
}

static int32_t PBX_CALL SetLineControl(void* ctx, int32_t level) {
  Host* host = ctx;
  int line = TIOCM_DTR;
  /* A pseudo-terminal has no modem lines: the failure is expected there. */
  (void)ioctl(host->fd, level ? TIOCMBIS : TIOCMBIC, &line);
  return 0;
}

static int32_t PBX_CALL ReadByte(void* ctx, uint8_t* byte) {
  Host* host = ctx;
  /* StopRequested is asked between packets. On a line that never goes quiet
   * that may take long, so past a grace second the read answers PBX_IO_ABORT,
   * which ends the run at once (through the link-end packet). */
  if (interrupted || time(NULL) > host->stopAt + 1) return PBX_IO_ABORT;
  struct pollfd ready = {host->fd, POLLIN, 0};
  if (poll(&ready, 1, 250) != 1) return 1; /* 250 ms without a byte */
  return read(host->fd, byte, 1) == 1 ? PBX_IO_OK : 2;
}

static int32_t PBX_CALL WriteBytes(void* ctx, const uint8_t* bytes, int32_t count) {
  Host* host = ctx;
  int32_t done = 0;
  while (done < count) {
    const ssize_t n = write(host->fd, bytes + done, (size_t)(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errno != 0 ? errno : 1; /* a failure code, logged by the driver */
    done += (int32_t)n;
  }
  return PBX_IO_OK;
}

static int32_t PBX_CALL StopRequested(void* ctx) {
  Host* host = ctx;
  return interrupted || time(NULL) >= host->stopAt;
}

static int32_t PBX_CALL WakeupEvent(void* ctx, const char* extension, const PbxDateTime* now,
                                    const char* eventCode) {
  (void)ctx;
  (void)now;
  printf("wake-up event %s for %s\n", eventCode, extension);
  return 0;
}

static int32_t PBX_CALL PostCallRecord(void* ctx, int32_t kind, const PbxDateTime* callDate,
                                       const PbxDateTime* start, const PbxDateTimeSpan* duration,
                                       const char* extension, int32_t meterPulses, int32_t zero1,
                                       int32_t zero2, const char* calledNumber) {
  Host* host = ctx;
  char when[32];
  (void)kind;
  (void)callDate;
  (void)zero1;
  (void)zero2;
  FormatDateTime(start, when, sizeof when);
  printf("call record: %s from %s to %s, %.0f s, %d pulses\n", when, extension, calledNumber,
         duration->value * 86400.0, (int)meterPulses);
  ++host->callRecords;
  return 0; /* taken: the driver acknowledges it and the exchange deletes it */
}

static int32_t PBX_CALL PostRoomStatus(void* ctx, const char* kind, const PbxDateTime* when,
                                       const PbxDateTime* when2, const char* extension,
                                       const char* status1, const char* status2) {
  (void)ctx;
  (void)kind;
  (void)when;
  (void)when2;
  printf("room status: %s %s %s\n", extension, status1, status2);
  return 0;
}

static int32_t PBX_CALL PostWakeup(void* ctx, const char* kind, const PbxDateTime* first,
                                   const PbxDateTime* second, const char* extension,
                                   const PbxDateTime* third, const char* eventCode) {
  (void)ctx;
  (void)first;
  (void)second;
  (void)third;
  printf("wake-up %s for %s %s\n", kind, extension, eventCode);
  return 0;
}

static int32_t PBX_CALL PostAlarmAck(void* ctx, const char* kind, const PbxDateTime* when,
                                     const PbxDateTime* when2, const char* extension) {
  (void)ctx;
  (void)kind;
  (void)when;
  (void)when2;
  printf("alarm acknowledged: %s\n", extension);
  return 0;
}

static int32_t PBX_CALL AlarmEvent(void* ctx, const char* extension, const PbxDateTime* when,
                                   const char* eventCode) {
  (void)ctx;
  (void)when;
  printf("alarm event %s for %s\n", eventCode, extension);
  return 0;
}

static int32_t PBX_CALL PostAlarm(void* ctx, const char* kind, const PbxDateTime* now,
                                  const PbxDateTime* when, const char* extension,
                                  const char* eventCode) {
  (void)ctx;
  (void)kind;
  (void)now;
  (void)when;
  printf("alarm %s for %s\n", eventCode, extension);
  return 0;
}

static int32_t PBX_CALL PostClass(void* ctx, const char* kind, const PbxDateTime* now,
                                  const char* extension, const char* classText) {
  (void)ctx;
  (void)kind;
  (void)now;
  printf("class of %s: %s\n", extension, classText);
  return 0;
}

static int32_t PBX_CALL Log(void* ctx, const PbxDateTime* when, const char* text) {
  char stamp[32];
  char prefix[48];
  FormatDateTime(when, stamp, sizeof stamp);
  snprintf(prefix, sizeof prefix, "%s  ", stamp);
  PrintText(ctx, prefix, text);
  return 0;
}

static int32_t PBX_CALL LinkState(void* ctx, int32_t failing) {
  (void)ctx;
  printf("link: %s\n", failing ? "the exchange does not answer" : "messages arrive again");
  return 0;
}

static int OpenDevice(Host* host) {
  host->fd = open(host->device, O_RDWR | O_NOCTTY);
  if (host->fd < 0) return -1;
  struct termios settings;
  if (tcgetattr(host->fd, &settings) == 0) {
    cfmakeraw(&settings); /* 8 data bits, no parity, one stop bit, no flow control */
    cfsetispeed(&settings, B9600);
    cfsetospeed(&settings, B9600);
    settings.c_cflag |= CLOCAL | CREAD;
    tcsetattr(host->fd, TCSANOW, &settings);
  }
  return 0;
}

/* Called only to check the port after the repeats of a request ran out. */
static int32_t PBX_CALL OpenPort(void* ctx) {
  Host* host = ctx;
  return host->fd >= 0 ? 0 : OpenDevice(host);
}

static int32_t PBX_CALL ClosePort(void* ctx) {
  Host* host = ctx;
  if (host->fd >= 0) close(host->fd);
  host->fd = -1;
  return 0;
}

typedef int32_t(PBX_CALL* RunFunction)(HostInterface*);

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    fprintf(stderr, "usage: %s DEVICE [SECONDS] [LIBRARY]\n", argv[0]);
    return 2;
  }
  const int seconds = argc > 2 ? atoi(argv[2]) : 30;
  Host host = {argv[1], -1, time(NULL) + seconds, 0, 0, iconv_open("UTF-8", "WINDOWS-1250")};
  printf("pbx-linux-host, built against pbxdriver %s\n", PBXDRIVER_VERSION_STRING);

#ifdef PBX_EXAMPLE_LINKED
  RunFunction run = Run;
#else
  const char* library = argc > 3 ? argv[3] : "libpbxdriver.so.0";
  void* driver = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (driver == NULL) {
    fprintf(stderr, "cannot load the driver: %s\n", dlerror());
    return 1;
  }
  RunFunction run;
  *(void**)&run = dlsym(driver, "Run"); /* the POSIX way to a function pointer */
  if (run == NULL) {
    fprintf(stderr, "%s has no Run\n", library);
    return 1;
  }
#endif

  /* The host opens the port before the run; the driver asks for OpenPort only
   * when it checks the port. */
  if (OpenDevice(&host) != 0) {
    fprintf(stderr, "cannot open %s: %s\n", host.device, strerror(errno));
    return 1;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);

  HostInterface block;
  memset(&block, 0, sizeof block); /* every slot the driver does not read stays 0 */
  block.hostContext = &host;
  block.GetNextRequest = GetNextRequest;
  block.RequestRetried = RequestRetried;
  block.RequestDone = RequestDone;
  block.RequestFailed = RequestFailed;
  block.SetLineControl = SetLineControl;
  block.ReadByte = ReadByte;
  block.WriteBytes = WriteBytes;
  block.StopRequested = StopRequested;
  block.WakeupEvent = WakeupEvent;
  block.PostCallRecord = PostCallRecord;
  block.PostRoomStatus = PostRoomStatus;
  block.PostWakeup = PostWakeup;
  block.PostAlarmAck = PostAlarmAck;
  block.AlarmEvent = AlarmEvent;
  block.PostAlarm = PostAlarm;
  block.PostClass = PostClass;
  block.Log = Log;
  block.LinkState = LinkState;
  block.OpenPort = OpenPort;
  block.ClosePort = ClosePort;
  block.maxRetries = 20;
  block.responseTimeout = 5;
  block.hostRequestsEnabled = 1;
  block.portNumber = 1;

  /* One run, on this thread: Run returns when StopRequested says so, when a read
   * or write answers PBX_IO_ABORT, or when a bad packet ends it. A real host
   * calls it again after a pause. */
  const int32_t result = run(&block);
  printf("Run returned %d after %d call records\n", (int)result, host.callRecords);

  ClosePort(&host);
  if (host.toUtf8 != (iconv_t)-1) iconv_close(host.toUtf8);
#ifndef PBX_EXAMPLE_LINKED
  dlclose(driver);
#endif
  return result == PBX_RUN_ENDED ? 0 : 1;
}
