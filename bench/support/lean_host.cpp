// SPDX-License-Identifier: Apache-2.0
#include "support/lean_host.h"

namespace pbx::bench {
namespace {

LeanHost& Self(void* ctx) {
  return *static_cast<LeanHost*>(ctx);
}

std::int32_t PBX_CALL GetNextRequest(void* ctx, HostRequest*) {
  ++Self(ctx).counts.requests;
  return -1;
}
std::int32_t PBX_CALL RequestCall(void*, HostRequest*) {
  return 0;
}
std::int32_t PBX_CALL RequestFailed(void*, const char*, HostRequest*) {
  return 0;
}

std::int32_t PBX_CALL SetLineControl(void* ctx, std::int32_t level) {
  if (Self(ctx).lineControl) Self(ctx).lineControl(level);
  return 0;
}

std::int32_t PBX_CALL ReadByte(void* ctx, std::uint8_t* byte) {
  LeanHost& h = Self(ctx);
  const std::int32_t r = h.readByte ? h.readByte(byte) : 1;
  if (r == PBX_IO_OK) {
    ++h.counts.bytesRead;
  } else {
    ++h.counts.readTimeouts;
  }
  return r;
}

std::int32_t PBX_CALL WriteBytes(void* ctx, const std::uint8_t* bytes, std::int32_t count) {
  LeanHost& h = Self(ctx);
  ++h.counts.writes;
  h.counts.bytesWritten += count;
  return h.writeBytes ? h.writeBytes(bytes, count) : PBX_IO_OK;
}

std::int32_t PBX_CALL StopRequested(void* ctx) {
  LeanHost& h = Self(ctx);
  return h.stop && h.stop() ? 1 : 0;
}

std::int32_t PBX_CALL WakeupEvent(void* ctx, const char*, const PbxDateTime*, const char*) {
  ++Self(ctx).counts.events;
  return 0;
}

std::int32_t PBX_CALL PostCallRecord(void* ctx, std::int32_t, const PbxDateTime*,
                                     const PbxDateTime*, const PbxDateTimeSpan*, const char*,
                                     std::int32_t, std::int32_t, std::int32_t, const char*) {
  LeanHost& h = Self(ctx);
  ++h.counts.callRecords;
  if (h.onCallRecord) h.onCallRecord();
  return 0;
}

std::int32_t PBX_CALL PostRoomStatus(void* ctx, const char*, const PbxDateTime*, const PbxDateTime*,
                                     const char*, const char*, const char*) {
  ++Self(ctx).counts.otherRecords;
  return 0;
}

std::int32_t PBX_CALL PostWakeup(void* ctx, const char*, const PbxDateTime*, const PbxDateTime*,
                                 const char*, const PbxDateTime*, const char*) {
  ++Self(ctx).counts.otherRecords;
  return 0;
}

std::int32_t PBX_CALL PostAlarmAck(void* ctx, const char*, const PbxDateTime*, const PbxDateTime*,
                                   const char*) {
  ++Self(ctx).counts.otherRecords;
  return 0;
}

std::int32_t PBX_CALL AlarmEvent(void* ctx, const char*, const PbxDateTime*, const char*) {
  ++Self(ctx).counts.events;
  return 0;
}

std::int32_t PBX_CALL PostAlarm(void* ctx, const char*, const PbxDateTime*, const PbxDateTime*,
                                const char*, const char*) {
  ++Self(ctx).counts.otherRecords;
  return 0;
}

std::int32_t PBX_CALL PostClass(void* ctx, const char*, const PbxDateTime*, const char*,
                                const char*) {
  ++Self(ctx).counts.otherRecords;
  return 0;
}

std::int32_t PBX_CALL Log(void* ctx, const PbxDateTime*, const char* text) {
  LeanHost& h = Self(ctx);
  ++h.counts.logLines;
  if (h.onLog) h.onLog(text);
  return 0;
}

std::int32_t PBX_CALL LinkState(void* ctx, std::int32_t failing) {
  if (failing != 0) ++Self(ctx).counts.linkFailures;
  return 0;
}

std::int32_t PBX_CALL PortCall(void*) {
  return 0;
}

}  // namespace

LeanHost::LeanHost() {
  block.hostContext = this;
  block.GetNextRequest = GetNextRequest;
  block.RequestRetried = RequestCall;
  block.RequestDone = RequestCall;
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
  block.OpenPort = PortCall;
  block.ClosePort = PortCall;
  block.maxRetries = 5;
  block.responseTimeout = 5;
  block.hostRequestsEnabled = 1;
  block.portNumber = 1;
}

}  // namespace pbx::bench
