// SPDX-License-Identifier: Apache-2.0
#include "host/link/driver_library.h"

#include <filesystem>
#include <system_error>

#include "pbxdriver/pbxdriver_version.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#endif

namespace pbx::host {

#ifdef _WIN32

// Finds the driver library and loads it at run time, with one set of definitions for Windows and
// one for POSIX. DefaultDriverPath turns the executable's directory into a library name through
// DriverPathFor, and Load opens such a name and looks up Run. Load sets the members only once both
// steps have worked, so a failed call leaves them as they were and returns the reason. The
// destructor unloads the library, so a pointer taken from run() must not be called after the
// object is gone.
DriverLibrary::~DriverLibrary() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

common::Problem DriverLibrary::Load(const std::string& path) {
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) {
    return "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
  }
  auto* run = reinterpret_cast<RunFunction>(GetProcAddress(module, "Run"));
  if (run == nullptr) {
    FreeLibrary(module);
    return path + " has no export named Run";
  }
  handle_ = module;
  run_ = run;
  path_ = path;
  return {};
}

const char* DriverFileName() {
  return "pbxdriver.dll";
}

std::string ExecutableDirectory() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A path that does not fit makes GetModuleFileNameA return the buffer size, so n == MAX_PATH
  // gives "" rather than a cut-off directory.
  if (n == 0 || n >= MAX_PATH) return {};
  std::string text(path, n);
  const std::size_t slash = text.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

#else

DriverLibrary::~DriverLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

common::Problem DriverLibrary::Load(const std::string& path) {
  // RTLD_LOCAL: the driver's symbols stay its own; RTLD_NOW: a missing symbol
  // shows here, not in the middle of a run.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its message as it hands it over, so it is called once and the result kept.
    const char* error = dlerror();
    return error != nullptr ? std::string(error) : "cannot load " + path;
  }
  void* symbol = dlsym(handle, "Run");
  if (symbol == nullptr) {
    dlclose(handle);
    return path + " has no export named Run";
  }
  handle_ = handle;
  // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
  run_ = reinterpret_cast<RunFunction>(reinterpret_cast<std::uintptr_t>(symbol));
  path_ = path;
  return {};
}

const char* DriverFileName() {
  return "libpbxdriver.so";
}

std::string ExecutableDirectory() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  // readlink writes no terminating null: the length has to come from n.
  const std::string text(path, static_cast<std::size_t>(n));
  const std::size_t slash = text.find_last_of('/');
  return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

#endif

std::string DefaultDriverPath() {
  return DriverPathFor(ExecutableDirectory());
}

std::string DriverPathFor(const std::string& dir) {
  std::string beside = dir.empty() ? std::string(DriverFileName()) : dir + "/" + DriverFileName();
#ifdef _WIN32
  return beside;
#else
  std::error_code error;
  // With the error_code overload a failed check does not throw; it counts as absent, and the
  // soname is used.
  if (std::filesystem::exists(beside, error)) return beside;
  return InstalledDriverName();
#endif
}

std::string InstalledDriverName() {
  return "libpbxdriver.so." + std::to_string(PBXDRIVER_VERSION_MAJOR);
}

}  // namespace pbx::host
