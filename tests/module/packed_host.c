/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A host that includes the header as older front-office code does, inside
 * #pragma pack(4), and is built with every structure packed to 4 as well
 * (-fpack-struct=4, MSVC's /Zp4): it sees the library's layout, or does not
 * compile at all. The numbers are written out here once more, so that a header
 * whose own checks were lost would be caught too.
 *
 * Without PBX_LAYOUT_ONLY it is a program that prints the layout it sees and
 * checks it again at run time; with it, it needs nothing but the header (no C
 * library), so it compiles for any target.
 */
#pragma pack(push, 4)
#include "pbxdriver/pbxdriver.h"
#pragma pack(pop)

/* Where double has 8-byte alignment a date-time takes 16 bytes, on 32-bit x86
 * Linux 12. */
#if defined(_WIN32) || defined(__LP64__) || defined(_LP64) || defined(__ARM_EABI__)
#define DATES_16 1
#elif defined(__i386__) && defined(__linux__)
#define DATES_16 0
#else
#error "no layout known for this target"
#endif

enum {
  kDateTime = DATES_16 ? 16 : 12,
  kWakeupTime = DATES_16 ? 192 : 188,
  kRetryCount = DATES_16 ? 208 : 200,
  kLastActivity = DATES_16 ? 216 : 208,
  kInternalRequest = DATES_16 ? 268 : 256,
  kHostRequest = DATES_16 ? 272 : 260
};

#define CHECK(name, test) typedef char check_##name[(test) ? 1 : -1]
CHECK(date_time, sizeof(PbxDateTime) == kDateTime);
CHECK(wakeup_date, offsetof(HostRequest, wakeupDate) == 176);
CHECK(wakeup_time, offsetof(HostRequest, wakeupTime) == kWakeupTime);
CHECK(retry_count, offsetof(HostRequest, retryCount) == kRetryCount);
CHECK(last_activity, offsetof(HostRequest, lastActivity) == kLastActivity);
CHECK(internal_request, offsetof(HostRequest, internalRequest) == kInternalRequest);
CHECK(host_request, sizeof(HostRequest) == kHostRequest);
CHECK(host_interface, sizeof(HostInterface) == 42 * sizeof(void*));
CHECK(port_number, offsetof(HostInterface, portNumber) == 41 * sizeof(void*));

#ifndef PBX_LAYOUT_ONLY
#include <stdio.h>

int main(void) {
  const unsigned seen[] = {
      (unsigned)offsetof(HostRequest, wakeupTime), (unsigned)offsetof(HostRequest, retryCount),
      (unsigned)offsetof(HostRequest, internalRequest), (unsigned)sizeof(HostRequest)};
  const unsigned expected[] = {kWakeupTime, kRetryCount, kInternalRequest, kHostRequest};
  int i;
  int same = 1;
  printf(
      "packed to 4: HostRequest %u bytes, wakeupTime at %u, retryCount at %u, "
      "internalRequest at %u\n",
      seen[3], seen[0], seen[1], seen[2]);
  for (i = 0; i < 4; ++i)
    same = same && seen[i] == expected[i];
  return same ? 0 : 1;
}
#endif
