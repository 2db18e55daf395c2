/*
 * pbxdriver: the protocol driver between a hotel front office (the host) and its
 * telephone exchange on a serial line.
 *
 * The library exports one function, Run. The host fills a HostInterface block with
 * its context value, its callbacks and its settings, and calls Run on a thread of
 * its own; Run returns when the run is over. Every callback is called synchronously
 * on that thread, always with hostContext as its first argument. Pointers passed to
 * a callback are valid only during the call: the host copies what it keeps.
 *
 * Host and driver share HostInterface and HostRequest in memory, so their layout is
 * fixed: machine-word slots in HostInterface, natural alignment in HostRequest.
 * Texts are null-terminated Windows-1250 strings.
 *
 * Plain C: a C host includes this header as it is.
 */
#ifndef PBXDRIVER_PBXDRIVER_H
#define PBXDRIVER_PBXDRIVER_H

#include <stdint.h>

/* Calling convention of Run and of every callback: __cdecl on 32-bit Windows. */
#if defined(_WIN32) && !defined(_WIN64)
#define PBX_CALL __cdecl
#else
#define PBX_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status of a date-time or span value. */
#define PBX_DATETIME_VALID 0
#define PBX_DATETIME_INVALID 1

/* An OLE Automation date: days since 1899-12-30 00:00, the fraction is the time of
 * day. Dates before 1899-12-30 have a negative whole part and a positive time
 * fraction subtracted from it (-1.25 is 1899-12-29 06:00). */
typedef struct PbxDateTime {
  double value;
  int32_t status;
} PbxDateTime;

/* A length of time in days (fraction: time of day). Always valid when the driver
 * builds it. */
typedef struct PbxDateTimeSpan {
  double value;
  int32_t status;
} PbxDateTimeSpan;

/* Size of every text field of HostRequest, terminator included. The driver reads
 * a field only within its size, terminated or not. */
#define PBX_TEXT_SIZE 32

/* The single request slot of a run. The host writes it only inside GetNextRequest
 * and may read it inside RequestRetried, RequestDone and RequestFailed. */
typedef struct HostRequest {
  int32_t awaitingReply; /* nonzero while the request sent waits for its answer */
  int32_t spare1;
  char code[PBX_TEXT_SIZE];      /* "63" "64" "65" "74" "75", or the driver's own */
  char extension[PBX_TEXT_SIZE]; /* up to six decimal digits */
  char spareText1[PBX_TEXT_SIZE];
  int32_t spare2;
  int32_t spare3;
  char classValue[PBX_TEXT_SIZE]; /* "63": first character is the class digit */
  char spareText2[PBX_TEXT_SIZE];
  PbxDateTime wakeupDate; /* "64"/"65": the date used in the confirmation */
  PbxDateTime wakeupTime; /* "64": hour and minute sent */
  int32_t retryCount;     /* repeats counted so far; the host sets 0 for a new request */
  int32_t auxValue;
  PbxDateTime lastActivity; /* when the request was last sent, repeated or advanced */
  int32_t spare4;
  char spareText3[PBX_TEXT_SIZE];
  int32_t internalRequest; /* nonzero: one of the driver's own requests */
} HostRequest;

/* Request codes the host may put into HostRequest.code. */
#define PBX_REQUEST_SET_CLASS "63"
#define PBX_REQUEST_SET_WAKEUP "64"
#define PBX_REQUEST_CANCEL_WAKEUP "65"
#define PBX_REQUEST_CLOSE_PHONE "74"
#define PBX_REQUEST_CLEAR_METER "75"

/* Result codes passed to RequestFailed; RequestDone always follows. */
#define PBX_RESULT_NO_ANSWER "0001"    /* repeats of an unanswered request exhausted */
#define PBX_RESULT_REFUSED "0002"      /* the exchange answered ERR */
#define PBX_RESULT_UNKNOWN_CODE "0003" /* the request code is not one the driver knows */

/* Results of ReadByte and WriteBytes. */
#define PBX_IO_OK 0
#define PBX_IO_ABORT (-99) /* ends the run; any other nonzero value is a failure */

/* Results of Run. */
#define PBX_RUN_ENDED 0            /* the run ended through the shutdown sequence */
#define PBX_RUN_CLOCK_ABORTED (-1) /* the clock-setting write met PBX_IO_ABORT */

/* The host's block. Every slot is one machine word. The driver reads a setting as
 * (int32_t)slot each time it uses it and never writes the block. */
typedef struct HostInterface {
  void* hostContext;
  uintptr_t unused1[10];

  /* 0: a request was put into the slot; negative: nothing to send; positive: end. */
  int32_t(PBX_CALL* GetNextRequest)(void* ctx, HostRequest* slot);
  int32_t(PBX_CALL* RequestRetried)(void* ctx, HostRequest* slot);
  int32_t(PBX_CALL* RequestDone)(void* ctx, HostRequest* slot);
  int32_t(PBX_CALL* RequestFailed)(void* ctx, const char* resultCode, HostRequest* slot);
  int32_t(PBX_CALL* SetLineControl)(void* ctx, int32_t level);
  /* PBX_IO_OK: *byte holds the byte read; PBX_IO_ABORT; any other value: none. */
  int32_t(PBX_CALL* ReadByte)(void* ctx, uint8_t* byte);
  /* PBX_IO_OK: all written; PBX_IO_ABORT; any other value: failure code. */
  int32_t(PBX_CALL* WriteBytes)(void* ctx, const uint8_t* bytes, int32_t count);
  int32_t(PBX_CALL* StopRequested)(void* ctx);
  int32_t(PBX_CALL* WakeupEvent)(void* ctx, const char* extension, const PbxDateTime* now,
                                 const char* eventCode);
  /* Record callbacks: 0 the host took the record, nonzero it refused it. */
  int32_t(PBX_CALL* PostCallRecord)(void* ctx, int32_t kind, const PbxDateTime* callDate,
                                    const PbxDateTime* start, const PbxDateTimeSpan* duration,
                                    const char* extension, int32_t meterPulses, int32_t zero1,
                                    int32_t zero2, const char* calledNumber);
  int32_t(PBX_CALL* PostRoomStatus)(void* ctx, const char* kind, const PbxDateTime* when,
                                    const PbxDateTime* when2, const char* extension,
                                    const char* status1, const char* status2);
  int32_t(PBX_CALL* PostWakeup)(void* ctx, const char* kind, const PbxDateTime* first,
                                const PbxDateTime* second, const char* extension,
                                const PbxDateTime* third, const char* eventCode);
  int32_t(PBX_CALL* PostAlarmAck)(void* ctx, const char* kind, const PbxDateTime* when,
                                  const PbxDateTime* when2, const char* extension);
  int32_t(PBX_CALL* AlarmEvent)(void* ctx, const char* extension, const PbxDateTime* when,
                                const char* eventCode);
  int32_t(PBX_CALL* PostAlarm)(void* ctx, const char* kind, const PbxDateTime* now,
                               const PbxDateTime* when, const char* extension,
                               const char* eventCode);
  int32_t(PBX_CALL* PostClass)(void* ctx, const char* kind, const PbxDateTime* now,
                               const char* extension, const char* classText);
  int32_t(PBX_CALL* Log)(void* ctx, const PbxDateTime* when, const char* text);
  /* 1: the exchange does not answer or sends bad data; 0: messages arrive again. */
  int32_t(PBX_CALL* LinkState)(void* ctx, int32_t failing);
  /* Negative: the port cannot be opened; zero or positive: ready. */
  int32_t(PBX_CALL* OpenPort)(void* ctx);
  int32_t(PBX_CALL* ClosePort)(void* ctx);

  uintptr_t unused2[2];
  intptr_t maxRetries;      /* repeats allowed for an unanswered request */
  intptr_t responseTimeout; /* seconds to wait for an answer before a repeat */
  uintptr_t unused3[1];
  intptr_t hostRequestsEnabled; /* zero: GetNextRequest is never called */
  uintptr_t unused4[4];
  intptr_t portNumber; /* serial port number, used in the trace file name */
} HostInterface;

/* The library's one export (a .def file names it on Windows). */
#if defined(PBXDRIVER_BUILDING) && !defined(_WIN32)
#define PBX_EXPORT __attribute__((visibility("default")))
#else
#define PBX_EXPORT
#endif

/* Runs the link until the run ends: PBX_RUN_ENDED or PBX_RUN_CLOCK_ABORTED. */
PBX_EXPORT int32_t PBX_CALL Run(HostInterface* host);

#ifdef __cplusplus
}
#endif

#endif /* PBXDRIVER_PBXDRIVER_H */
