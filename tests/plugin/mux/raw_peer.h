// Test helper: the far end of a connection, driven frame by frame, for
// checking the bytes a session sends and feeding it hand-made frames.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/mux/conn.h"
#include "plugin/mux/frame.h"

namespace muxtest {

struct Frame {
  mux::Header header;
  std::string body;
};

class RawPeer {
 public:
  explicit RawPeer(std::unique_ptr<mux::Conn> conn) : conn_(std::move(conn)) {}

  void SendBytes(std::string_view bytes) {
    base::Status st = conn_->Write(bytes);
    EXPECT_TRUE(st.ok()) << st.error().message();
  }

  void Send(const mux::Header& h, std::string_view body = {}) {
    std::string bytes;
    mux::AppendHeader(h, bytes);
    bytes.append(body);
    SendBytes(bytes);
  }

  // The next frame (a data frame with its body), or nullopt at the end of
  // data.
  std::optional<Frame> Next() {
    std::string raw(mux::kHeaderSize, '\0');
    if (!ReadExact(raw.data(), raw.size())) return std::nullopt;
    Frame f{mux::DecodeHeader(raw), {}};
    if (f.header.type == static_cast<uint8_t>(mux::FrameType::kData)) {
      f.body.resize(f.header.length);
      if (!ReadExact(f.body.data(), f.body.size())) {
        ADD_FAILURE() << "the connection ended inside a data frame";
        return std::nullopt;
      }
    }
    return f;
  }

  // The next frame, which must be there.
  Frame Expect() {
    std::optional<Frame> f = Next();
    if (!f) {
      ADD_FAILURE() << "expected a frame, got the end of data";
      return Frame{};
    }
    return *f;
  }

  // True when the session closes the connection after the frames before.
  bool AtEnd() { return !Next().has_value(); }

  mux::Conn& conn() { return *conn_; }

 private:
  bool ReadExact(char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      base::Result<size_t> r = conn_->Read(buf + got, n - got);
      if (!r.ok() || *r == 0) return false;
      got += *r;
    }
    return true;
  }

  std::unique_ptr<mux::Conn> conn_;
};

}  // namespace muxtest
