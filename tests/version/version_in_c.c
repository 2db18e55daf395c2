/* SPDX-License-Identifier: Apache-2.0 */
/* The version header in a C translation unit, and its check macro in #if, where
 * a cast or a C++-only construct would not compile. */
#include "pbxdriver/pbxdriver_version.h"

#if !PBXDRIVER_VERSION_CHECK(PBX_PROJECT_VERSION_MAJOR, PBX_PROJECT_VERSION_MINOR, \
                             PBX_PROJECT_VERSION_PATCH)
#error "PBXDRIVER_VERSION_CHECK refuses the headers' own version in #if"
#endif
#if PBXDRIVER_VERSION_CHECK(PBX_PROJECT_VERSION_MAJOR + 1, 0, 0)
#error "PBXDRIVER_VERSION_CHECK accepts the next major version in #if"
#endif

const char* PbxVersionStringInC(void);
long PbxVersionHexInC(void);

const char* PbxVersionStringInC(void) {
  return PBXDRIVER_VERSION_STRING;
}

long PbxVersionHexInC(void) {
  return PBXDRIVER_VERSION_HEX;
}
