// SPDX-License-Identifier: Apache-2.0
#include "host/link/driver_library.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "temp_dir.h"

namespace pbx::host {
namespace {

// A driver beside the program wins (a build tree, a copied installation);
// without one the installed library is asked for by its soname, so that the
// dynamic loader finds it in the prefix or the system.
TEST(DriverLibrary, DefaultPath_BesideTheProgramFirstThenTheSoname) {
  const test::TempDir dir;
  EXPECT_EQ(DriverPathFor(dir.path()), PBX_DRIVER_SONAME);  // the soname the build gave it

  const std::string beside = dir.File(DriverFileName());
  std::ofstream(beside).put('x');
  EXPECT_EQ(DriverPathFor(dir.path()), beside);
}

}  // namespace
}  // namespace pbx::host
