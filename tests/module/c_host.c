/* SPDX-License-Identifier: Apache-2.0 */
/* The public header is plain C: a C host compiles it as it is. */
#include <stddef.h>

#include "pbxdriver/pbxdriver.h"

#if defined(_WIN32) || defined(__x86_64__)
_Static_assert(sizeof(HostRequest) == 272, "HostRequest layout is shared with the host");
_Static_assert(offsetof(HostRequest, wakeupDate) == 176, "HostRequest layout");
_Static_assert(offsetof(HostRequest, lastActivity) == 216, "HostRequest layout");
_Static_assert(offsetof(HostRequest, internalRequest) == 268, "HostRequest layout");
#endif
_Static_assert(sizeof(HostInterface) == 42 * sizeof(void*), "HostInterface is 42 machine words");
_Static_assert(offsetof(HostInterface, GetNextRequest) == 11 * sizeof(void*), "first callback");
_Static_assert(offsetof(HostInterface, ClosePort) == 30 * sizeof(void*), "last callback");
_Static_assert(offsetof(HostInterface, maxRetries) == 33 * sizeof(void*), "maxRetries");
_Static_assert(offsetof(HostInterface, responseTimeout) == 34 * sizeof(void*), "responseTimeout");
_Static_assert(offsetof(HostInterface, hostRequestsEnabled) == 36 * sizeof(void*), "enabled");
_Static_assert(offsetof(HostInterface, portNumber) == 41 * sizeof(void*), "portNumber");

int main(void) {
  HostInterface host = {0};
  return host.portNumber == 0 ? 0 : 1;
}
