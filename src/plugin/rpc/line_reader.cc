/*
 * Cuts a byte stream into lines. Next hands out lines already in buf_ and reads another chunk only
 * when no line end is left there. head_ marks the start of the unread bytes and scanned_ counts
 * from it, so a line arriving in pieces is never searched twice.
 */
#include "plugin/rpc/line_reader.h"

#include "plugin/mux/errors.h"

namespace mux {
namespace {

constexpr size_t kChunk = size_t{64} * 1024;

}  // namespace

LineReader::LineReader(std::shared_ptr<Stream> stream, size_t max_line)
    : stream_(std::move(stream)), max_line_(max_line) {}

base::Result<std::string> LineReader::Next() {
  for (;;) {
    size_t nl = buf_.find('\n', head_ + scanned_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(head_, nl - head_);
      head_ = nl + 1;
      scanned_ = 0;
      if (head_ == buf_.size()) {
        buf_.clear();
        head_ = 0;
      }
      return line;
    }
    scanned_ = buf_.size() - head_;
    if (scanned_ > max_line_) {
      return base::Error("line longer than " + std::to_string(max_line_) + " bytes");
    }
    // Runs only once the whole lines are used up: with "a\nb\ncd" buffered, head_ is 4 here and
    // just "cd" moves.
    if (head_ > 0) {
      buf_.erase(0, head_);
      head_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + kChunk);
    base::Result<size_t> got = stream_->Read(buf_.data() + old, kChunk);
    buf_.resize(old + (got.ok() ? *got : 0));
    if (!got.ok()) return got.error();
    if (*got == 0) {
      if (buf_.empty()) return base::Error::Of(EndOfData{});
      return base::Error("the stream ended inside a line");
    }
  }
}

}  // namespace mux
