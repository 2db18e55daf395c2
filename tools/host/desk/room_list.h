// SPDX-License-Identifier: Apache-2.0
// The hotel's rooms for the board (--rooms FILE): one a line, "EXTENSION FLOOR
// NAME", the name the rest of the line (may be empty); '#' starts a comment.
//   101 1 Soba 101
//   1=0 0 Recepcija
#pragma once

#include <string>
#include <vector>

namespace pbx::host {

struct RoomInfo {
  std::string extension;
  std::string floor;
  std::string name;
};

// Throws std::runtime_error naming the file and line of a line it cannot take.
std::vector<RoomInfo> LoadRoomList(const std::string& path);

}  // namespace pbx::host
