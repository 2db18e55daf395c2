// SPDX-License-Identifier: Apache-2.0
#include "host/desk/room_list.h"

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "host/checks.h"

namespace pbx::host {

// Reads line by line and throws at the first bad one, so a caller gets the whole list, in file
// order, or none of it.
std::vector<RoomInfo> LoadRoomList(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error(path + ": cannot read the room list");
  std::vector<RoomInfo> rooms;
  std::set<std::string> seen;
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    // The cut falls at the first '#' even inside a name: "101 1 Soba #5" is named "Soba".
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    RoomInfo room;
    if (!(words >> room.extension)) continue;  // blank or a comment
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (const std::string why = ExtensionProblem(room.extension); !why.empty())
      throw std::runtime_error(where + why);
    if (!(words >> room.floor) || room.floor.size() > 16)
      throw std::runtime_error(where + "a room is EXTENSION FLOOR NAME");
    // With nothing after the floor this read fails and the name stays empty, which is allowed.
    std::getline(words >> std::ws, room.name);
    // getline drops only the newline, so a file with CRLF endings would leave '\r' on the name.
    while (!room.name.empty() && (room.name.back() == ' ' || room.name.back() == '\r'))
      room.name.pop_back();
    if (!seen.insert(room.extension).second)
      throw std::runtime_error(where + "extension " + room.extension + " is listed twice");
    rooms.push_back(std::move(room));
  }
  return rooms;
}

}  // namespace pbx::host
