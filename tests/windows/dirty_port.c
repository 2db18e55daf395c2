/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Leaves a serial port as an untidy last user would, for the example host's test:
 * XON/XOFF flow control both ways, the CTS/RTS handshake, 7 data bits with even
 * parity and two stop bits at 1200 baud, NUL bytes stripped, reads and writes
 * aborted after a line error, an error character, XON and XOFF as 0x01 and 0x02
 * and an end-of-file character. A host that takes such a DCB and changes only
 * some fields loses bytes or stops sending.
 *
 *   dirty_port.exe N    (COMn)
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  char path[32];
  DCB dcb;
  HANDLE port;
  if (argc != 2) {
    fputs("usage: dirty_port N\n", stderr);
    return 2;
  }
  snprintf(path, sizeof path, "\\\\.\\COM%d", atoi(argv[1]));
  port = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (port == INVALID_HANDLE_VALUE) {
    printf("cannot open %s (error %lu)\n", path, GetLastError());
    return 1;
  }
  memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  GetCommState(port, &dcb);
  dcb.BaudRate = 1200;
  dcb.ByteSize = 7;
  dcb.Parity = EVENPARITY;
  dcb.fParity = TRUE;
  dcb.StopBits = TWOSTOPBITS;
  dcb.fOutX = TRUE;
  dcb.fInX = TRUE;
  dcb.fOutxCtsFlow = TRUE;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  dcb.fNull = TRUE;
  dcb.fAbortOnError = TRUE;
  dcb.fErrorChar = TRUE;
  dcb.ErrorChar = '?';
  dcb.XonChar = 0x01;
  dcb.XoffChar = 0x02;
  dcb.EofChar = 0x1A;
  if (!SetCommState(port, &dcb)) {
    printf("cannot set up %s (error %lu)\n", path, GetLastError());
    CloseHandle(port);
    return 1;
  }
  CloseHandle(port);
  printf("%s left with flow control, 7E2 at 1200 baud\n", path);
  return 0;
}
