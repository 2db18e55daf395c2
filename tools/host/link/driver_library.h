// SPDX-License-Identifier: Apache-2.0
// The driver, loaded at run time as a front office loads it: dlopen (LoadLibrary
// on Windows), then the one export Run.
#pragma once

#include <string>

#include "common/problem.h"
#include "pbxdriver/pbxdriver.h"

namespace pbx::host {

using RunFunction = std::int32_t(PBX_CALL*)(HostInterface*);

class DriverLibrary {
 public:
  DriverLibrary() = default;
  ~DriverLibrary();
  DriverLibrary(const DriverLibrary&) = delete;
  DriverLibrary& operator=(const DriverLibrary&) = delete;

  // Why the library or its Run could not be loaded; none when they are.
  common::Problem Load(const std::string& path);
  RunFunction run() const { return run_; }
  const std::string& path() const { return path_; }

 private:
  void* handle_ = nullptr;
  RunFunction run_ = nullptr;
  std::string path_;
};

// The file name of the driver library on this platform.
const char* DriverFileName();
// The directory holding the running executable ("" when it cannot be found).
std::string ExecutableDirectory();
// The driver beside the executable, <executable's directory>/<file name>, when it
// is there (a build tree, a copied installation). Otherwise, on POSIX, the
// installed library by its soname, which the dynamic loader finds through the
// executable's run path (<prefix>/bin/../lib...) or the system's directories.
std::string DefaultDriverPath();
// The same choice for an executable in dir.
std::string DriverPathFor(const std::string& dir);
// The soname of the installed driver: libpbxdriver.so.<major version>.
std::string InstalledDriverName();

}  // namespace pbx::host
