#include "driver_library.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pbx::host {
namespace {

// A driver beside the program wins (a build tree, a copied installation);
// without one the installed library is asked for by its soname, so that the
// dynamic loader finds it in the prefix or the system.
TEST(DriverLibrary, DefaultPath_BesideTheProgramFirstThenTheSoname) {
  const std::filesystem::path beside =
      std::filesystem::path(ExecutableDirectory()) / DriverFileName();
  std::filesystem::remove(beside);
  EXPECT_EQ(DefaultDriverPath(), PBX_DRIVER_SONAME);  // the soname the build gave the library

  std::ofstream(beside).put('x');
  EXPECT_EQ(DefaultDriverPath(), beside.string());
  std::filesystem::remove(beside);
}

}  // namespace
}  // namespace pbx::host
