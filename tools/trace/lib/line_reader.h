// SPDX-License-Identifier: Apache-2.0
// A trace file's text cut into lines, in constant memory and linear time.
//
// Lines end with CR LF, but a CR LF can also stand in a line's raw column (the bytes
// before a frame), so a piece that begins a line but does not read as one is joined with
// the pieces after it until it does. Only the last piece of a join can hold the hex and
// digits columns (they never hold CR LF), so each candidate costs the length of its last
// piece, and no join grows beyond the longest line the driver writes.
#pragma once

#include <cstdint>
#include <deque>
#include <istream>
#include <string>
#include <vector>

namespace pbxtrace {

// The text between two CR LF.
struct Piece {
  std::string text;     // the whole piece, or its first kMaxTraceLine bytes
  uint64_t length = 0;  // the piece's length; above text.size() when it was too long
  bool ended = false;   // CR LF followed it
  bool tooLong() const { return length > text.size(); }
};

// Pieces of a stream, read in blocks.
class PieceReader {
 public:
  explicit PieceReader(std::istream& in) : in_(in) {}
  bool Next(Piece& piece);
  uint64_t bytesRead() const { return consumed_; }

 private:
  bool Fill();

  std::istream& in_;
  std::string buffer_;
  size_t begin_ = 0;
  uint64_t consumed_ = 0;
  bool eof_ = false;
};

// One line of the file: one piece, or pieces joined with their CR LF.
struct JoinedLine {
  std::string text;
  uint64_t length = 0;  // in the file, CR LF inside it included, the final one not
  bool ended = false;
  size_t pieces = 1;
  bool tooLong() const { return length > text.size(); }
};

class LineJoiner {
 public:
  explicit LineJoiner(std::istream& in) : pieces_(in) {}
  bool Next(JoinedLine& line);

 private:
  bool Ahead(size_t count);  // at least count pieces looked ahead, if the file has them
  bool JoinFits(const Piece& first, size_t count) const;

  PieceReader pieces_;
  std::deque<Piece> ahead_;
};

// The lines of a text already in memory (tests, the replay).
std::vector<JoinedLine> SplitTraceLines(std::string_view content);

}  // namespace pbxtrace
