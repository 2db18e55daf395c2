// SPDX-License-Identifier: Apache-2.0
// What one client may take of the front desk: bodies, nesting, headers,
// connections and time. Each is a setting of `pbxhost run`.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pbx::host {

struct DeskLimits {
  std::size_t loginBodyBytes = 4 * 1024;
  std::size_t bodyBytes = 64 * 1024;
  int jsonDepth = 32;
  // The request line and headers must fit in it (and MHD's buffers of a connection).
  std::size_t headerBytes = 32 * 1024;
  unsigned connections = 2048;
  unsigned connectionsPerAddress = 64;
  // A connection that sends nothing for this long is closed; a stream is never
  // idle (it sends a comment every 15 s).
  unsigned idleSeconds = 30;
  unsigned streams = 512;
  unsigned workers = 4;          // threads that run the API's requests
  std::size_t eventRing = 4096;  // events kept for boards that reconnect
};

// What the front desk serves besides its listen address: the names a request's
// Host may give (a hotel's name for the desk over TLS), and its limits.
struct DeskSettings {
  std::vector<std::string> names;
  std::string roomsFile;  // the hotel's rooms by floor (room_list.h); empty: none
  DeskLimits limits;
};

}  // namespace pbx::host
