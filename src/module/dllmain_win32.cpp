// SPDX-License-Identifier: Apache-2.0
// The DLL's load and unload glue. The C runtime's start-up code has already run
// the static initialisers when Windows calls this (lastCollectTime starts as the
// zero date-time without any code), and nothing of the protocol runs before the
// host calls Run, so loading and unloading only have to succeed.
//
// Thread notifications stay on: the runtime linked into the DLL frees the
// per-thread buffers of a host thread that called Run when that thread ends.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD /*reason*/, LPVOID /*reserved*/) {
  return TRUE;
}
