/* SPDX-License-Identifier: Apache-2.0 */
/*
 * pbxvb6.dll: the driver for hosts that can call and provide only __stdcall
 * functions (Visual Basic 6, and other languages of its time). The host fills a
 * PbxStdcallHost, whose callbacks are those of HostInterface, in the same order
 * and with the same arguments, but __stdcall, and calls PbxRunStdcall; the shim
 * runs pbxdriver.dll's Run (found beside it) with cdecl callbacks of its own that
 * call the host's.
 *
 * Everything else is as pbxdriver.h says: the HostRequest slot, the date-times
 * and the texts are the driver's own, passed through unchanged. Every field here
 * is 4 bytes (the shim is 32-bit, as VB6 is), so a VB6 Type of Longs matches it.
 * The settings are read when PbxRunStdcall starts; change them for the next run.
 */
#ifndef PBXVB6_H
#define PBXVB6_H

#include "pbxdriver/pbxdriver.h"

#define PBXVB6_CALL __stdcall

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PbxStdcallHost {
  void* hostContext;
  int32_t(PBXVB6_CALL* GetNextRequest)(void* ctx, HostRequest* slot);
  int32_t(PBXVB6_CALL* RequestRetried)(void* ctx, HostRequest* slot);
  int32_t(PBXVB6_CALL* RequestDone)(void* ctx, HostRequest* slot);
  int32_t(PBXVB6_CALL* RequestFailed)(void* ctx, const char* resultCode, HostRequest* slot);
  int32_t(PBXVB6_CALL* SetLineControl)(void* ctx, int32_t level);
  int32_t(PBXVB6_CALL* ReadByte)(void* ctx, uint8_t* byte);
  int32_t(PBXVB6_CALL* WriteBytes)(void* ctx, const uint8_t* bytes, int32_t count);
  int32_t(PBXVB6_CALL* StopRequested)(void* ctx);
  int32_t(PBXVB6_CALL* WakeupEvent)(void* ctx, const char* extension, const PbxDateTime* now,
                                    const char* eventCode);
  int32_t(PBXVB6_CALL* PostCallRecord)(void* ctx, int32_t kind, const PbxDateTime* callDate,
                                       const PbxDateTime* start, const PbxDateTimeSpan* duration,
                                       const char* extension, int32_t meterPulses, int32_t zero1,
                                       int32_t zero2, const char* calledNumber);
  int32_t(PBXVB6_CALL* PostRoomStatus)(void* ctx, const char* kind, const PbxDateTime* when,
                                       const PbxDateTime* when2, const char* extension,
                                       const char* status1, const char* status2);
  int32_t(PBXVB6_CALL* PostWakeup)(void* ctx, const char* kind, const PbxDateTime* first,
                                   const PbxDateTime* second, const char* extension,
                                   const PbxDateTime* third, const char* eventCode);
  int32_t(PBXVB6_CALL* PostAlarmAck)(void* ctx, const char* kind, const PbxDateTime* when,
                                     const PbxDateTime* when2, const char* extension);
  int32_t(PBXVB6_CALL* AlarmEvent)(void* ctx, const char* extension, const PbxDateTime* when,
                                   const char* eventCode);
  int32_t(PBXVB6_CALL* PostAlarm)(void* ctx, const char* kind, const PbxDateTime* now,
                                  const PbxDateTime* when, const char* extension,
                                  const char* eventCode);
  int32_t(PBXVB6_CALL* PostClass)(void* ctx, const char* kind, const PbxDateTime* now,
                                  const char* extension, const char* classText);
  int32_t(PBXVB6_CALL* Log)(void* ctx, const PbxDateTime* when, const char* text);
  int32_t(PBXVB6_CALL* LinkState)(void* ctx, int32_t failing);
  int32_t(PBXVB6_CALL* OpenPort)(void* ctx);
  int32_t(PBXVB6_CALL* ClosePort)(void* ctx);
  int32_t maxRetries;
  int32_t responseTimeout;
  int32_t hostRequestsEnabled;
  int32_t portNumber;
} PbxStdcallHost;

/* Runs the driver once, as Run does; -2 when pbxdriver.dll or its Run cannot be
 * found beside this DLL. */
int32_t PBXVB6_CALL PbxRunStdcall(PbxStdcallHost* host);

#ifdef __cplusplus
}
#endif

#endif
