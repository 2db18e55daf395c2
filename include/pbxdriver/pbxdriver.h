/* SPDX-License-Identifier: Apache-2.0 */
/*
 * pbxdriver: the protocol driver between a hotel front office (the host) and its
 * telephone exchange on a serial line.
 *
 * Plain C: a C host includes this header as it is.
 */
#ifndef PBXDRIVER_PBXDRIVER_H
#define PBXDRIVER_PBXDRIVER_H

/** @file
 * @brief The whole interface of the driver: Run, the HostInterface block, the
 * HostRequest slot, the date-time values and the result codes.
 *
 * The library exports one function, Run. The host fills a HostInterface block
 * with its context value, its callbacks and its settings, and calls Run on a
 * thread of its own; Run returns when the run is over, and the host calls it
 * again for the next run (after a pause, with the port reopened if it closed it).
 *
 * **Threads.** Every callback is called synchronously on the thread that called
 * Run, always with HostInterface::hostContext as its first argument. The driver
 * starts no thread and takes no lock: a host that touches the block or its own
 * state from another thread (a stop flag, a command queue) does its own locking
 * or uses atomics.
 *
 * **Pointers.** Every pointer the driver passes to a callback is valid only
 * during that call: the host copies what it keeps. Texts are null-terminated
 * Windows-1250 strings.
 *
 * **Layout.** Host and driver share HostInterface and HostRequest in memory, so
 * their layout is fixed and part of the ABI: machine-word slots in
 * HostInterface, natural alignment in HostRequest. A change of either, or of
 * the meaning of a callback, a setting or a result, changes the major version
 * (pbxdriver_version.h). The header pins the packing itself (`#pragma pack(push,
 * 8)`, as the Windows SDK's headers do), so a host built with `/Zp4`, inside
 * `#pragma pack(4)` or with `-fpack-struct=4` sees the same layout, and it checks
 * the sizes and offsets the library was built with: a compiler that would still
 * lay the blocks out otherwise stops with an error that names the block.
 *
 * **Timing.** The driver paces itself by sleeping (10 ms per pass, 100 ms after
 * each packet written) and by the host's ReadByte, which must wait for a byte
 * no longer than its own read timeout (250 ms suits the protocol: see the
 * README). The driver polls the exchange once a second when the host has
 * nothing to send.
 *
 * **Files.** The driver writes a daily packet trace beside the host executable
 * (`<exe dir>/<YYYYMMDD>-COM<portNumber>.trace`), or into the directory named
 * by the environment variable PBX_TRACE_DIR when it is set and not empty (read
 * at every trace line; a service whose executable lives where it must not
 * write), and the dump files PACKET.TRC and PACKET.LONG into the current
 * directory. The host-login password comes from the environment variable
 * PBX_HOST_PASSWORD, read at every login.
 */

#include <stddef.h>
#include <stdint.h>

/** Calling convention of Run and of every callback: `__cdecl` on 32-bit
 * Windows, the platform's default elsewhere. Declare the host's callbacks with
 * it. */
#if defined(_WIN32) && !defined(_WIN64)
#define PBX_CALL __cdecl
#else
#define PBX_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Every block below is laid out with natural alignment, whatever packing the
 * host's compiler is told to use. */
#if defined(_MSC_VER) || defined(__GNUC__)
#pragma pack(push, 8)
#endif

/** @name Status of a date-time or span value
 * @{ */
/** The value holds a date-time (or a span). */
#define PBX_DATETIME_VALID 0
/** The value holds no date-time: a record carried an impossible date, for
 * instance. Its PbxDateTime::value is then meaningless. */
#define PBX_DATETIME_INVALID 1
/** @} */

/** An OLE Automation date, in local time: days since 1899-12-30 00:00, the
 * fraction is the time of day. Dates before 1899-12-30 have a negative whole part
 * and a positive time fraction subtracted from it (-1.25 is 1899-12-29 06:00).
 *
 * The driver passes date-times to callbacks by pointer (valid during the call);
 * the host writes them into HostRequest::wakeupDate and HostRequest::wakeupTime. */
typedef struct PbxDateTime {
  double value;   /**< days since 1899-12-30 00:00; the fraction is the time of day */
  int32_t status; /**< PBX_DATETIME_VALID or PBX_DATETIME_INVALID */
} PbxDateTime;

/** A length of time in days (fraction: time of day): the duration of a call.
 * Always valid when the driver builds it. */
typedef struct PbxDateTimeSpan {
  double value;   /**< days; 1.0 / 86400 is one second */
  int32_t status; /**< PBX_DATETIME_VALID (the driver never builds an invalid span) */
} PbxDateTimeSpan;

/** Size of every text field of HostRequest, terminator included. The driver
 * reads a field only within its size, terminated or not. */
#define PBX_TEXT_SIZE 32

/** The single request slot of a run: how a host command reaches the driver,
 * and how the driver reports on it.
 *
 * The slot lives inside Run, is created empty (texts empty, date-times zero and
 * valid, numbers 0) and keeps its address for the whole run; the same slot is
 * passed to every request callback. The host writes it only inside
 * HostInterface::GetNextRequest and may read it inside
 * HostInterface::RequestRetried, HostInterface::RequestDone and
 * HostInterface::RequestFailed. Between two runs nothing of it survives.
 *
 * For a new request the host sets, inside GetNextRequest: #code, #extension,
 * the fields its code needs (#classValue, #wakeupDate, #wakeupTime),
 * #retryCount to 0 and #awaitingReply to 1. The spare fields are the host's to
 * ignore; the driver neither reads nor writes them beyond creating them empty. */
typedef struct HostRequest {
  /** Nonzero while the request sent waits for its answer. The host sets it to 1
   * for each request it delivers: a request delivered with 0 is sent once and
   * never completed, repeated or failed, and the next pass asks the host again.
   * The driver sets it to 0 when the request is answered, refused or replaced by
   * a link start. */
  int32_t awaitingReply;
  int32_t spare1; /**< not used by the driver */
  /** The request code: one of PBX_REQUEST_SET_CLASS, PBX_REQUEST_SET_WAKEUP,
   * PBX_REQUEST_CANCEL_WAKEUP, PBX_REQUEST_CLOSE_PHONE, PBX_REQUEST_CLEAR_METER;
   * or one of the driver's own ("INICOLL", "STARTHOST", "IMPORADATA",
   * "L_TOT_REC") while #internalRequest is nonzero. Any other code is failed
   * with PBX_RESULT_UNKNOWN_CODE and nothing is sent. */
  char code[PBX_TEXT_SIZE];
  /** The extension (room telephone) the request is for: up to six decimal
   * digits. Other characters are packed by the same rule as digits, so the host
   * validates extensions. */
  char extension[PBX_TEXT_SIZE];
  char spareText1[PBX_TEXT_SIZE]; /**< not used by the driver */
  int32_t spare2;                 /**< not used by the driver */
  int32_t spare3;                 /**< not used by the driver */
  /** Request "63": the first character is the class digit ('0' to '9'); the
   * whole text appears in the log line. */
  char classValue[PBX_TEXT_SIZE];
  char spareText2[PBX_TEXT_SIZE]; /**< not used by the driver */
  /** Requests "64" and "65": the date of the wake-up call. Only its year, month
   * and day are read, for the confirmation posted when the exchange
   * acknowledges the request. */
  PbxDateTime wakeupDate;
  /** Request "64": the hour and minute sent to the exchange. When the exchange
   * acknowledges "64" or "65" the driver overwrites it with #wakeupDate at
   * 00:00:00, the value the confirmation (HostInterface::PostWakeup, kind "14"
   * or "15") carries. */
  PbxDateTime wakeupTime;
  /** Repeats counted so far. The host sets 0 for a new request and leaves the
   * value as the driver left it when it hands back a request that is being
   * repeated; the driver adds 1 for every repeat it counts and fails the request
   * once it exceeds HostInterface::maxRetries. */
  int32_t retryCount;
  /** Set to 0 by the driver during the link start; the host ignores it. */
  int32_t auxValue;
  /** Written by the driver: when the request was last sent, repeated or
   * advanced. The response timeout counts from it. */
  PbxDateTime lastActivity;
  int32_t spare4;                 /**< not used by the driver */
  char spareText3[PBX_TEXT_SIZE]; /**< not used by the driver */
  /** Written by the driver: nonzero while the slot holds one of its own
   * requests (link start, login, clock, record poll), zero for a host request.
   * The driver sets it to 0 after every call of GetNextRequest, whatever the host
   * wrote there. */
  int32_t internalRequest;
} HostRequest;

/** @name Request codes the host may put into HostRequest::code
 * @{ */
/** Set the class of service of HostRequest::extension to the digit in
 * HostRequest::classValue. */
#define PBX_REQUEST_SET_CLASS "63"
/** Set a wake-up call for HostRequest::extension at the hour and minute of
 * HostRequest::wakeupTime; HostRequest::wakeupDate dates the confirmation. */
#define PBX_REQUEST_SET_WAKEUP "64"
/** Cancel the wake-up call of HostRequest::extension; HostRequest::wakeupDate
 * dates the confirmation. */
#define PBX_REQUEST_CANCEL_WAKEUP "65"
/** Close the telephone HostRequest::extension. */
#define PBX_REQUEST_CLOSE_PHONE "74"
/** Clear the meter pulses of HostRequest::extension. */
#define PBX_REQUEST_CLEAR_METER "75"
/** @} */

/** @name Result codes passed to HostInterface::RequestFailed
 * HostInterface::RequestDone always follows for the same request.
 * @{ */
/** The repeats of an unanswered request are exhausted (more than
 * HostInterface::maxRetries). The driver then checks the port and starts the
 * link again. */
#define PBX_RESULT_NO_ANSWER "0001"
/** The exchange answered the request with ERR. */
#define PBX_RESULT_REFUSED "0002"
/** The request code is not one the driver knows; nothing was sent. */
#define PBX_RESULT_UNKNOWN_CODE "0003"
/** @} */

/** @name Results of HostInterface::ReadByte and HostInterface::WriteBytes
 * @{ */
/** ReadByte: a byte was stored. WriteBytes: every byte was written. */
#define PBX_IO_OK 0
/** Ends the run at once: the driver sends the link-end packet (its write may
 * meet the abort too), sets the line control to 1 and Run returns. This is how
 * a host makes a stop take effect on a line that never goes quiet, where the
 * driver keeps reading and does not get to ask StopRequested. Any other nonzero
 * value is a failure: no byte (ReadByte) or a failure code that the driver logs
 * (WriteBytes). */
#define PBX_IO_ABORT (-99)
/** @} */

/** @name Results of Run
 * @{ */
/** The run ended through the shutdown sequence: the link-end packet was sent
 * (or tried) and the line control set to 1. Every way of ending but one gives
 * this: StopRequested, a positive GetNextRequest, PBX_IO_ABORT, a bad packet, a
 * record refused with a stop. */
#define PBX_RUN_ENDED 0
/** The write of the half-hourly clock-setting packet met PBX_IO_ABORT: Run
 * returned at once, without the link-end packet and without touching the line
 * control. */
#define PBX_RUN_CLOCK_ABORTED (-1)
/** @} */

/** The host's block: its context value, its callbacks and its settings.
 *
 * Every slot is one machine word, so the offsets are fixed per platform. The
 * host owns the block; it must stay valid, with a function in every callback
 * slot, from the call of Run until Run returns. The driver never writes it and
 * copies nothing out of it: it reads a setting as (int32_t)slot each time it
 * uses it, so a setting changed between two uses takes effect at the next one.
 * Zero the whole block first: the unused slots are not read.
 *
 * Every callback returns int32_t and takes hostContext first. Record callbacks
 * return 0 when the host took the record and nonzero when it refused it: a
 * refused record is still acknowledged, unless StopRequested is nonzero too, in
 * which case the driver answers NACK (the exchange keeps the record and sends it
 * again later) and ends the run. Where nothing is said of the result, the driver
 * ignores it. */
typedef struct HostInterface {
  /** Passed unchanged as the first argument of every callback; never
   * interpreted. */
  void* hostContext;
  uintptr_t unused1[10]; /**< not read by the driver */

  /** The driver asks for the next host command, on a pass with no request of
   * its own pending and nothing awaiting an answer, or when the awaited host
   * request has just timed out and been counted as a repeat (then the host hands
   * the same request back, with HostRequest::retryCount as the driver left it).
   * Never called when #hostRequestsEnabled is 0.
   * @return 0: a request was put into the slot, with HostRequest::awaitingReply
   * set to 1; it is sent at once. Negative: nothing to send; the driver polls
   * the exchange for stored records. Positive: end the run (shutdown sequence,
   * Run returns PBX_RUN_ENDED). */
  int32_t(PBX_CALL* GetNextRequest)(void* ctx, HostRequest* slot);
  /** One repeat of an unanswered host request was counted
   * (HostRequest::retryCount has just been raised): on every pass that read
   * nothing while it waits, and when its response timeout ran out. In the second
   * case GetNextRequest is asked next to hand the request back, and it is sent
   * again. */
  int32_t(PBX_CALL* RequestRetried)(void* ctx, HostRequest* slot);
  /** A host request is finished: acknowledged by the exchange, or failed
   * (after RequestFailed). The host removes it from its queue. A request still
   * pending when the run ends gets no call: the host sends it again in the next
   * run. */
  int32_t(PBX_CALL* RequestDone)(void* ctx, HostRequest* slot);
  /** A host request failed, with one of the PBX_RESULT_ codes; RequestDone
   * follows at once for the same request. While the port cannot be reopened the
   * same request can be failed again on a later pass. */
  int32_t(PBX_CALL* RequestFailed)(void* ctx, const char* resultCode, HostRequest* slot);
  /** Set the serial line's control output (DTR, or RTS if the cable wants it)
   * to level 1 or 0: during the link start, and 1 at the end of every run. A
   * line without modem controls (a pseudo-terminal) ignores it. */
  int32_t(PBX_CALL* SetLineControl)(void* ctx, int32_t level);
  /** Read one byte from the serial line, waiting at most the host's read
   * timeout (250 ms suits the protocol).
   * @return PBX_IO_OK: *byte holds the byte read. PBX_IO_ABORT: end the run at
   * once. Any other value: no byte (the timeout ran out, or the read failed). */
  int32_t(PBX_CALL* ReadByte)(void* ctx, uint8_t* byte);
  /** Write count bytes (one whole packet) to the serial line.
   * @return PBX_IO_OK: all written. PBX_IO_ABORT: end the run at once. Any
   * other value: a failure code, logged in decimal; the request waits for its
   * answer and is repeated like any other. */
  int32_t(PBX_CALL* WriteBytes)(void* ctx, const uint8_t* bytes, int32_t count);
  /** Asked after every pass of the loop and at the points where the driver
   * could end a run cleanly.
   * @return Nonzero: end the run through the shutdown sequence. Seen up to one
   * read timeout after the host sets it; on a line that never goes quiet, have
   * ReadByte answer PBX_IO_ABORT as well. */
  int32_t(PBX_CALL* StopRequested)(void* ctx);
  /** A wake-up status event: extension, the current date-time and the event
   * code "B" followed by the wake-up status number. Called for every wake-up
   * status but 3 (answered), just before PostWakeup with kind "29" for the same
   * record. */
  int32_t(PBX_CALL* WakeupEvent)(void* ctx, const char* extension, const PbxDateTime* now,
                                 const char* eventCode);
  /** A call record: kind is always 11; callDate the call's date at 00:00;
   * start the call's start; duration the call's length; extension the calling
   * extension; meterPulses 0 to 65535; zero1 and zero2 always 0; calledNumber
   * the dialled number. Duplicates are possible (an acknowledgement lost on the
   * line makes the exchange send the record again): de-duplicate by content.
   * @return 0: taken; nonzero: refused. */
  int32_t(PBX_CALL* PostCallRecord)(void* ctx, int32_t kind, const PbxDateTime* callDate,
                                    const PbxDateTime* start, const PbxDateTimeSpan* duration,
                                    const char* extension, int32_t meterPulses, int32_t zero1,
                                    int32_t zero2, const char* calledNumber);
  /** A room-status report: kind "21", the record's date-time (twice: when and
   * when2 are equal), extension, and the two three-digit status texts.
   * @return 0: taken; nonzero: refused. */
  int32_t(PBX_CALL* PostRoomStatus)(void* ctx, const char* kind, const PbxDateTime* when,
                                    const PbxDateTime* when2, const char* extension,
                                    const char* status1, const char* status2);
  /** A wake-up result or confirmation. Kind "28" (the call was answered) or
   * "29" (another status): first and second are the current date-time, third
   * the record's date and time, eventCode "B" and the status number. Kind "14"
   * (a "64" request acknowledged) or "15" (a "65" acknowledged): first is the
   * current date-time, second and third the request's wake-up date at 00:00,
   * extension the request's, eventCode empty; RequestDone follows.
   * @return 0: taken; nonzero: refused (acted on for "28" and "29" only). */
  int32_t(PBX_CALL* PostWakeup)(void* ctx, const char* kind, const PbxDateTime* first,
                                const PbxDateTime* second, const char* extension,
                                const PbxDateTime* third, const char* eventCode);
  /** An alarm acknowledgement: kind "23", the record's date-time (twice),
   * extension.
   * @return 0: taken; nonzero: refused. */
  int32_t(PBX_CALL* PostAlarmAck)(void* ctx, const char* kind, const PbxDateTime* when,
                                  const PbxDateTime* when2, const char* extension);
  /** An alarm event: extension, the record's date-time and the event code "A"
   * followed by the alarm number. Called for every alarm number but 0 and 3,
   * just before PostAlarm for the same record. */
  int32_t(PBX_CALL* AlarmEvent)(void* ctx, const char* extension, const PbxDateTime* when,
                                const char* eventCode);
  /** An alarm: kind "22", the current date-time, the record's date-time,
   * extension, and the event code "A" followed by the alarm number.
   * @return 0: taken; nonzero: refused. */
  int32_t(PBX_CALL* PostAlarm)(void* ctx, const char* kind, const PbxDateTime* now,
                               const PbxDateTime* when, const char* extension,
                               const char* eventCode);
  /** A class-of-service report: kind "13", the current date-time, extension,
   * and the class number in decimal.
   * @return 0: taken; nonzero: refused. */
  int32_t(PBX_CALL* PostClass)(void* ctx, const char* kind, const PbxDateTime* now,
                               const char* extension, const char* classText);
  /** One line of the operator log: the local date-time of the event and a
   * Croatian sentence in Windows-1250. The lines are for people, not for
   * parsing; the password never appears in them. */
  int32_t(PBX_CALL* Log)(void* ctx, const PbxDateTime* when, const char* text);
  /** The link's state changed. failing 1: the exchange does not answer or
   * sends bad data (reported again every seventh silent pass, about every two
   * seconds with a 250 ms read timeout); 0: messages arrive again. */
  int32_t(PBX_CALL* LinkState)(void* ctx, int32_t failing);
  /** Open and set up the serial port again. Called only after ClosePort, when
   * the repeats of a request ran out and the driver checks the port; the host
   * opens the port itself before calling Run.
   * @return Negative: the port cannot be opened (logged; the driver tries again
   * at the next repeat). Zero or positive: ready, the link is started again. */
  int32_t(PBX_CALL* OpenPort)(void* ctx);
  /** Close the serial port, just before OpenPort when the driver checks the
   * port. The driver never closes the port at the end of a run: the host does. */
  int32_t(PBX_CALL* ClosePort)(void* ctx);

  uintptr_t unused2[2]; /**< not read by the driver */
  /** Repeats allowed for an unanswered request before it fails
   * (PBX_RESULT_NO_ANSWER) and the port is checked. A silent pass counts one
   * repeat, so the patience is about maxRetries x (10 ms + read timeout). */
  intptr_t maxRetries;
  /** Seconds to wait for an answer before an unanswered request is counted as
   * a repeat and sent again (a host request once GetNextRequest hands it back).
   * 0 or less: again on every pass. */
  intptr_t responseTimeout;
  uintptr_t unused3[1]; /**< not read by the driver */
  /** Nonzero: the driver asks GetNextRequest for host commands. Zero:
   * GetNextRequest is never called; the driver only collects records. */
  intptr_t hostRequestsEnabled;
  uintptr_t unused4[4]; /**< not read by the driver */
  /** Serial port number, used only to name the trace file
   * (`<YYYYMMDD>-COM<portNumber>.trace`). */
  intptr_t portNumber;
} HostInterface;

#if defined(_MSC_VER) || defined(__GNUC__)
#pragma pack(pop)
#endif

/** @cond */
/* The layout the library was built with, checked where the host compiles: a C11
 * or C++11 static assertion, or else an array of negative size, which fails the
 * build all the same. The offsets of HostRequest hold where double has 8-byte
 * alignment (Windows, 64-bit and ARM EABI systems) and, apart, on 32-bit x86
 * Linux, where it has 4. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600))
#define PBX_LAYOUT_CHECK(name, test) static_assert(test, "pbxdriver.h: layout of " #name)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define PBX_LAYOUT_CHECK(name, test) _Static_assert(test, "pbxdriver.h: layout of " #name)
#else
#define PBX_LAYOUT_CHECK(name, test) typedef char pbx_layout_of_##name[(test) ? 1 : -1]
#endif

#define PBX_WORDS(n) ((n) * sizeof(void*))
PBX_LAYOUT_CHECK(HostInterface_size, sizeof(HostInterface) == PBX_WORDS(42));
PBX_LAYOUT_CHECK(HostInterface_GetNextRequest,
                 offsetof(HostInterface, GetNextRequest) == PBX_WORDS(11));
PBX_LAYOUT_CHECK(HostInterface_ClosePort, offsetof(HostInterface, ClosePort) == PBX_WORDS(30));
PBX_LAYOUT_CHECK(HostInterface_maxRetries, offsetof(HostInterface, maxRetries) == PBX_WORDS(33));
PBX_LAYOUT_CHECK(HostInterface_responseTimeout,
                 offsetof(HostInterface, responseTimeout) == PBX_WORDS(34));
PBX_LAYOUT_CHECK(HostInterface_hostRequestsEnabled,
                 offsetof(HostInterface, hostRequestsEnabled) == PBX_WORDS(36));
PBX_LAYOUT_CHECK(HostInterface_portNumber, offsetof(HostInterface, portNumber) == PBX_WORDS(41));
#undef PBX_WORDS

#if defined(_WIN32) || defined(__LP64__) || defined(_LP64) || defined(__ARM_EABI__)
#define PBX_DATETIME_SIZE 16
#elif defined(__i386__) && defined(__linux__)
#define PBX_DATETIME_SIZE 12
#endif
#ifdef PBX_DATETIME_SIZE
/* HostRequest: 176 bytes of numbers and texts, two date-times, two numbers, a
 * date-time, a number, a text and the last number. With 16-byte date-times
 * wakeupTime is at 192, retryCount at 208, lastActivity at 216, internalRequest
 * at 268 and the whole is 272 bytes; with 12-byte ones 188, 200, 208, 256, 260. */
#define PBX_AFTER_DATES(n) (176 + (n)*PBX_DATETIME_SIZE)
PBX_LAYOUT_CHECK(PbxDateTime_size, sizeof(PbxDateTime) == PBX_DATETIME_SIZE);
PBX_LAYOUT_CHECK(PbxDateTimeSpan_size, sizeof(PbxDateTimeSpan) == PBX_DATETIME_SIZE);
PBX_LAYOUT_CHECK(PbxDateTime_status, offsetof(PbxDateTime, status) == 8);
PBX_LAYOUT_CHECK(HostRequest_wakeupDate, offsetof(HostRequest, wakeupDate) == 176);
PBX_LAYOUT_CHECK(HostRequest_wakeupTime, offsetof(HostRequest, wakeupTime) == PBX_AFTER_DATES(1));
PBX_LAYOUT_CHECK(HostRequest_retryCount, offsetof(HostRequest, retryCount) == PBX_AFTER_DATES(2));
PBX_LAYOUT_CHECK(HostRequest_lastActivity,
                 offsetof(HostRequest, lastActivity) == PBX_AFTER_DATES(2) + 8);
PBX_LAYOUT_CHECK(HostRequest_internalRequest,
                 offsetof(HostRequest, internalRequest) == PBX_AFTER_DATES(3) + 44);
PBX_LAYOUT_CHECK(HostRequest_size, sizeof(HostRequest) == PBX_AFTER_DATES(3) + 48);
#undef PBX_AFTER_DATES
#undef PBX_DATETIME_SIZE
#endif
#undef PBX_LAYOUT_CHECK
/** @endcond */

/** The library's one export (a .def file names it on Windows). */
#if defined(PBXDRIVER_BUILDING) && !defined(_WIN32)
#define PBX_EXPORT __attribute__((visibility("default")))
#else
#define PBX_EXPORT
#endif

/** Runs the link until the run ends, on the calling thread: link start, host
 * login, clock setting, then host commands, record collection and the
 * half-hourly clock setting, until StopRequested, a positive GetNextRequest,
 * PBX_IO_ABORT, a bad packet or a record refused with a stop ends it. Every
 * callback is called from inside this call. No exception leaves it.
 * @param host the host's block, valid until Run returns.
 * @return PBX_RUN_ENDED, or PBX_RUN_CLOCK_ABORTED. The host closes its port if it
 * wants to, and calls Run again for the next run. */
PBX_EXPORT int32_t PBX_CALL Run(HostInterface* host);

#ifdef __cplusplus
}
#endif

#endif /* PBXDRIVER_PBXDRIVER_H */
