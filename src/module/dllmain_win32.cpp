// SPDX-License-Identifier: Apache-2.0
// The DLL's load and unload glue. The C runtime's start-up code has already run
// the static initialisers when Windows calls this (lastCollectTime starts as the
// zero date-time without any code), and nothing of the protocol runs before the
// host calls Run, so loading and unloading only have to succeed.
//
// The driver keeps nothing per thread (no thread_local with a destructor, which
// would make the runtime hold the DLL loaded until the thread that called Run
// ends, and that thread's exit then wait on the loader), so FreeLibrary after Run
// has returned unloads the DLL whatever threads live. Thread notifications stay
// on for the runtime linked in, which frees its own per-thread blocks with them.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD /*reason*/, LPVOID /*reserved*/) {
  return TRUE;
}
