/* SPDX-License-Identifier: Apache-2.0 */
/*
 * pbxvb6.dll: a __stdcall face for pbxdriver.dll (see pbxvb6.h). Each callback
 * of the driver's HostInterface is a cdecl trampoline here that calls the host's
 * __stdcall one with the host's own context.
 *
 *   i686-w64-mingw32-gcc -std=c11 -shared -I../../../include -o pbxvb6.dll pbxvb6.c pbxvb6.def
 *   cl /nologo /W4 /LD /I..\..\..\include pbxvb6.c /link /DEF:pbxvb6.def
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string.h>
#include <wchar.h>

#include "pbxvb6.h"

typedef int32_t(PBX_CALL* RunFunction)(HostInterface* host);

#define HOST(ctx) ((PbxStdcallHost*)(ctx))

static int32_t PBX_CALL GetNextRequest(void* ctx, HostRequest* slot) {
  return HOST(ctx)->GetNextRequest(HOST(ctx)->hostContext, slot);
}
static int32_t PBX_CALL RequestRetried(void* ctx, HostRequest* slot) {
  return HOST(ctx)->RequestRetried(HOST(ctx)->hostContext, slot);
}
static int32_t PBX_CALL RequestDone(void* ctx, HostRequest* slot) {
  return HOST(ctx)->RequestDone(HOST(ctx)->hostContext, slot);
}
static int32_t PBX_CALL RequestFailed(void* ctx, const char* resultCode, HostRequest* slot) {
  return HOST(ctx)->RequestFailed(HOST(ctx)->hostContext, resultCode, slot);
}
static int32_t PBX_CALL SetLineControl(void* ctx, int32_t level) {
  return HOST(ctx)->SetLineControl(HOST(ctx)->hostContext, level);
}
static int32_t PBX_CALL ReadByte(void* ctx, uint8_t* byte) {
  return HOST(ctx)->ReadByte(HOST(ctx)->hostContext, byte);
}
static int32_t PBX_CALL WriteBytes(void* ctx, const uint8_t* bytes, int32_t count) {
  return HOST(ctx)->WriteBytes(HOST(ctx)->hostContext, bytes, count);
}
static int32_t PBX_CALL StopRequested(void* ctx) {
  return HOST(ctx)->StopRequested(HOST(ctx)->hostContext);
}
static int32_t PBX_CALL WakeupEvent(void* ctx, const char* extension, const PbxDateTime* now,
                                    const char* eventCode) {
  return HOST(ctx)->WakeupEvent(HOST(ctx)->hostContext, extension, now, eventCode);
}
static int32_t PBX_CALL PostCallRecord(void* ctx, int32_t kind, const PbxDateTime* callDate,
                                       const PbxDateTime* start, const PbxDateTimeSpan* duration,
                                       const char* extension, int32_t meterPulses, int32_t zero1,
                                       int32_t zero2, const char* calledNumber) {
  return HOST(ctx)->PostCallRecord(HOST(ctx)->hostContext, kind, callDate, start, duration,
                                   extension, meterPulses, zero1, zero2, calledNumber);
}
static int32_t PBX_CALL PostRoomStatus(void* ctx, const char* kind, const PbxDateTime* when,
                                       const PbxDateTime* when2, const char* extension,
                                       const char* status1, const char* status2) {
  return HOST(ctx)->PostRoomStatus(HOST(ctx)->hostContext, kind, when, when2, extension, status1,
                                   status2);
}
static int32_t PBX_CALL PostWakeup(void* ctx, const char* kind, const PbxDateTime* first,
                                   const PbxDateTime* second, const char* extension,
                                   const PbxDateTime* third, const char* eventCode) {
  return HOST(ctx)->PostWakeup(HOST(ctx)->hostContext, kind, first, second, extension, third,
                               eventCode);
}
static int32_t PBX_CALL PostAlarmAck(void* ctx, const char* kind, const PbxDateTime* when,
                                     const PbxDateTime* when2, const char* extension) {
  return HOST(ctx)->PostAlarmAck(HOST(ctx)->hostContext, kind, when, when2, extension);
}
static int32_t PBX_CALL AlarmEvent(void* ctx, const char* extension, const PbxDateTime* when,
                                   const char* eventCode) {
  return HOST(ctx)->AlarmEvent(HOST(ctx)->hostContext, extension, when, eventCode);
}
static int32_t PBX_CALL PostAlarm(void* ctx, const char* kind, const PbxDateTime* now,
                                  const PbxDateTime* when, const char* extension,
                                  const char* eventCode) {
  return HOST(ctx)->PostAlarm(HOST(ctx)->hostContext, kind, now, when, extension, eventCode);
}
static int32_t PBX_CALL PostClass(void* ctx, const char* kind, const PbxDateTime* now,
                                  const char* extension, const char* classText) {
  return HOST(ctx)->PostClass(HOST(ctx)->hostContext, kind, now, extension, classText);
}
static int32_t PBX_CALL Log(void* ctx, const PbxDateTime* when, const char* text) {
  return HOST(ctx)->Log(HOST(ctx)->hostContext, when, text);
}
static int32_t PBX_CALL LinkState(void* ctx, int32_t failing) {
  return HOST(ctx)->LinkState(HOST(ctx)->hostContext, failing);
}
static int32_t PBX_CALL OpenPort(void* ctx) {
  return HOST(ctx)->OpenPort(HOST(ctx)->hostContext);
}
static int32_t PBX_CALL ClosePort(void* ctx) {
  return HOST(ctx)->ClosePort(HOST(ctx)->hostContext);
}

/* pbxdriver.dll from this DLL's own folder, wherever the host program lies. */
static HMODULE LoadDriver(void) {
  static const char anchor = 0; /* an address inside this DLL */
  wchar_t path[MAX_PATH + 16];
  HMODULE self = NULL;
  DWORD n;
  wchar_t* backslash;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          (LPCWSTR)&anchor, &self)) {
    return NULL;
  }
  n = GetModuleFileNameW(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return NULL;
  backslash = wcsrchr(path, L'\\');
  if (backslash == NULL) return NULL;
  wcscpy(backslash + 1, L"pbxdriver.dll");
  return LoadLibraryW(path);
}

int32_t PBXVB6_CALL PbxRunStdcall(PbxStdcallHost* host) {
  HostInterface block;
  HMODULE driver = LoadDriver();
  RunFunction run;
  int32_t result;
  if (driver == NULL) return -2;
  run = (RunFunction)(void (*)(void))GetProcAddress(driver, "Run");
  if (run == NULL) {
    FreeLibrary(driver);
    return -2;
  }
  memset(&block, 0, sizeof block);
  block.hostContext = host;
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
  block.maxRetries = host->maxRetries;
  block.responseTimeout = host->responseTimeout;
  block.hostRequestsEnabled = host->hostRequestsEnabled;
  block.portNumber = host->portNumber;
  result = run(&block);
  FreeLibrary(driver);
  return result;
}
