/* SPDX-License-Identifier: Apache-2.0 */
/* Linked in MSVC's way (lld-link, no C runtime) through the zip's pbxdriver.lib:
 * the link succeeds only if the import library binds the cdecl Run. Never run. */
#include "pbxdriver/pbxdriver.h"

int PBX_CALL Start(void);

int PBX_CALL Start(void) {
  return Run(0);
}
