// SPDX-License-Identifier: Apache-2.0
#include "line_reader.h"

#include <cstring>
#include <sstream>

#include "trace_file.h"

namespace pbxtrace {

namespace {

constexpr size_t kBlock = 256 * 1024;

size_t FindCrLf(const std::string& buffer, size_t from) {
  while (from < buffer.size()) {
    const void* cr = std::memchr(buffer.data() + from, '\r', buffer.size() - from);
    if (cr == nullptr) return std::string::npos;
    const size_t at = static_cast<size_t>(static_cast<const char*>(cr) - buffer.data());
    if (at + 1 < buffer.size() && buffer[at + 1] == '\n') return at;
    from = at + 1;
  }
  return std::string::npos;
}

}  // namespace

bool PieceReader::Fill() {
  if (eof_) return false;
  buffer_.erase(0, begin_);
  begin_ = 0;
  const size_t old = buffer_.size();
  buffer_.resize(old + kBlock);
  in_.read(buffer_.data() + old, static_cast<std::streamsize>(kBlock));
  const auto got = static_cast<size_t>(in_.gcount());
  buffer_.resize(old + got);
  if (!in_) eof_ = true;
  return got > 0;
}

bool PieceReader::Next(Piece& piece) {
  piece.text.clear();
  piece.length = 0;
  piece.ended = false;
  bool skipping = false;  // the piece is too long: its head is kept, the rest counted
  size_t searched = 0;    // bytes after begin_ known to hold no CR LF
  for (;;) {
    const size_t at = FindCrLf(buffer_, begin_ + searched);
    const size_t end = at == std::string::npos ? buffer_.size() : at;
    if (!skipping && end - begin_ > kMaxTraceLine) {
      piece.text.assign(buffer_, begin_, kMaxTraceLine);
      skipping = true;
    }
    if (at != std::string::npos) {
      if (!skipping) piece.text.assign(buffer_, begin_, at - begin_);
      piece.length += at - begin_;
      piece.ended = true;
      consumed_ += at - begin_ + 2;
      begin_ = at + 2;
      return true;
    }
    // A CR at the very end may begin the CR LF that the next block ends.
    const size_t keep = !buffer_.empty() && buffer_.back() == '\r' ? 1 : 0;
    if (skipping) {
      const size_t drop = buffer_.size() - begin_ - keep;
      piece.length += drop;
      consumed_ += drop;
      begin_ += drop;
    }
    searched = buffer_.size() - begin_ - keep;
    if (!Fill()) {
      if (begin_ == buffer_.size() && !skipping) return false;
      if (!skipping) piece.text.assign(buffer_, begin_);
      piece.length += buffer_.size() - begin_;
      consumed_ += buffer_.size() - begin_;
      begin_ = buffer_.size();
      return true;
    }
  }
}

bool LineJoiner::Ahead(size_t count) {
  while (ahead_.size() < count) {
    Piece piece;
    if (!pieces_.Next(piece)) return false;
    ahead_.push_back(std::move(piece));
  }
  return true;
}

// Whether the first piece and the `count` pieces after it make one line. Only the
// last of them can hold the hex and digits columns, and the raw column must then be
// exactly as long as the bytes before their first zero.
bool LineJoiner::JoinFits(const Piece& first, size_t count) const {
  const Direction direction = *ReadLineStart(first.text).direction;
  const Piece& last = ahead_[count - 1];
  std::optional<LineTail> tail = ReadLineTail(last.text, direction);
  if (!tail) return false;
  size_t raw = first.text.size() - kRawColumn + tail->hexMarkerAt;
  for (size_t i = 0; i < count; ++i)
    raw += 2 + (i + 1 < count ? ahead_[i].text.size() : 0);
  if (raw != RawLength(tail->bytes)) return false;
  std::string joined = first.text;
  for (size_t i = 0; i < count; ++i)
    (joined += "\r\n") += ahead_[i].text;
  return ReadColumns(joined).has_value();
}

bool LineJoiner::Next(JoinedLine& line) {
  if (!Ahead(1)) return false;
  Piece first = std::move(ahead_.front());
  ahead_.pop_front();
  line = JoinedLine{};
  const bool beginsLine = !first.tooLong() && ReadLineStart(first.text).Begins();
  if (beginsLine && first.ended && !ReadColumns(first.text)) {
    size_t joined = first.text.size();
    for (size_t count = 1; Ahead(count); ++count) {
      const Piece& next = ahead_[count - 1];
      if (next.tooLong() || ReadLineStart(next.text).Begins()) break;
      joined += 2 + next.text.size();
      if (joined > kMaxTraceLine) break;
      if (!JoinFits(first, count)) continue;
      line.text = std::move(first.text);
      for (size_t i = 0; i < count; ++i) {
        (line.text += "\r\n") += ahead_.front().text;
        line.ended = ahead_.front().ended;
        ahead_.pop_front();
      }
      line.length = line.text.size();
      line.pieces = count + 1;
      return true;
    }
  }
  line.text = std::move(first.text);
  line.length = first.length;
  line.ended = first.ended;
  return true;
}

std::vector<JoinedLine> SplitTraceLines(std::string_view content) {
  std::istringstream in{std::string(content)};
  LineJoiner joiner(in);
  std::vector<JoinedLine> lines;
  for (JoinedLine line; joiner.Next(line);)
    lines.push_back(std::move(line));
  return lines;
}

}  // namespace pbxtrace
