/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Unloading the DLL while the thread that called Run still lives, as a host with
 * a thread pool or a "reload driver" button does: load, run on a worker, unload
 * while the worker waits, let the worker end, load and run again.
 *
 * After FreeLibrary the DLL must be gone from the process, and the worker must
 * end within seconds (a per-thread buffer of the DLL's runtime kept the DLL
 * loaded, and the worker's exit then waited on the loader for ever). Exit code 0
 * when every check passed.
 */
#include <stdio.h>
#include <string.h>

#include "quiet_host.h"

enum { kPort = 12, kWorkerEndMs = 10000 };

static const char kDll[] = "pbxdriver.dll";

typedef struct Worker {
  RunFunction run;
  HANDLE ran;
  HANDLE mayEnd;
  int32_t result;
  int writes;
} Worker;

static DWORD WINAPI WorkerMain(LPVOID arg) {
  Worker* w = (Worker*)arg;
  QuietHost host;
  HostInterface block;
  FillQuietHost(&block, &host, kPort);
  w->result = w->run(&block);
  w->writes = host.writes;
  SetEvent(w->ran);
  /* The thread lives on, as a pool thread does, until the host lets it go. */
  WaitForSingleObject(w->mayEnd, INFINITE);
  return 0;
}

/* Run on this thread, then unloaded. */
static void RunAgain(void) {
  QuietHost host;
  HostInterface block;
  HMODULE dll = NULL;
  const RunFunction run = LoadDriver(kDll, &dll);
  Check(run != NULL, "%s loaded again (error %lu)", kDll, GetLastError());
  if (run == NULL) return;
  FillQuietHost(&block, &host, kPort);
  Check(run(&block) == PBX_RUN_ENDED && host.writes == 1, "a second run after the reload");
  FreeLibrary(dll);
  Check(GetModuleHandleA(kDll) == NULL, "unloaded again");
}

int main(void) {
  Worker w;
  HMODULE dll = NULL;
  HANDLE thread;
  DWORD ended;

  memset(&w, 0, sizeof w);
  w.run = LoadDriver(kDll, &dll);
  Check(w.run != NULL, "%s loaded, Run found (error %lu)", kDll, GetLastError());
  if (w.run == NULL) return 1;
  w.ran = CreateEventA(NULL, TRUE, FALSE, NULL);
  w.mayEnd = CreateEventA(NULL, TRUE, FALSE, NULL);
  thread = CreateThread(NULL, 0, WorkerMain, &w, 0, NULL);
  WaitForSingleObject(w.ran, INFINITE);
  Check(w.result == PBX_RUN_ENDED && w.writes == 1,
        "the run on the worker ended with the link-end packet (result %d, %d writes)",
        (int)w.result, w.writes);

  Check(FreeLibrary(dll) != 0, "FreeLibrary while the worker lives");
  Check(GetModuleHandleA(kDll) == NULL, "the DLL is unmapped though the worker lives");

  SetEvent(w.mayEnd);
  ended = WaitForSingleObject(thread, kWorkerEndMs);
  Check(ended == WAIT_OBJECT_0, "the worker ended after the unload (wait result %lu)", ended);
  if (ended != WAIT_OBJECT_0) {
    /* Its exit hangs in the loader, and so would this process's: out at once. */
    printf("%d checks failed\n", CheckFailures());
    fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 1);
  }
  CloseHandle(thread);
  CloseHandle(w.ran);
  CloseHandle(w.mayEnd);

  RunAgain();
  printf(CheckFailures() == 0 ? "all checks passed\n" : "%d checks failed\n", CheckFailures());
  return CheckFailures() == 0 ? 0 : 1;
}
