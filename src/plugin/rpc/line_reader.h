// Reads newline-terminated lines from a stream, each no longer than a bound,
// so that a peer cannot make us buffer without limit.
//
// Thread safety: one reader thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/result.h"
#include "plugin/mux/stream.h"

namespace mux {

inline constexpr size_t kMaxLine = size_t{16} * 1024 * 1024;

class LineReader {
 public:
  // Keeps `stream` for as long as the reader lives.
  explicit LineReader(std::shared_ptr<Stream> stream, size_t max_line = kMaxLine);

  // The next line, without its "\n". Fails with EndOfData when the stream
  // ended cleanly between lines, with "line longer than N bytes" when no line
  // end comes within the bound, "the stream ended inside a line", or the
  // stream's read error.
  base::Result<std::string> Next();

 private:
  std::shared_ptr<Stream> stream_;
  const size_t max_line_;
  std::string buf_;     // bytes read but not yet returned, from head_
  size_t head_ = 0;
  size_t scanned_ = 0;  // bytes from head_ known to hold no "\n"
};

}  // namespace mux
