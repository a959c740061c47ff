/*
 * Converts between gRPC's byte and header formats and plain C++ values. Outgoing messages are
 * framed in one step, while incoming bytes pass through a reader that keeps its position between
 * calls: first it fills the prefix, then the body, then it starts over. The text, timeout and
 * content-type functions keep no state and depend only on their argument. Malformed input is
 * reported through return values, except in percent-decoding, which passes it through.
 */
#include "plugin/h2/grpc_wire.h"

#include <algorithm>

namespace plugin::h2 {

std::string FrameMessage(std::string_view message) {
  const auto n = static_cast<uint32_t>(message.size());
  std::string out;
  out.reserve(kMessagePrefixBytes + message.size());
  // A 300-byte message gets the prefix 00 00 00 01 2C.
  out.push_back('\0');
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(message);
  return out;
}

// Messages completed before a fault in the same call stay in `out`, so a caller can receive both.
std::optional<GrpcStatus> MessageReader::Feed(std::span<const uint8_t> bytes, std::vector<std::string>& out) {
  if (fault_) return fault_;
  while (!bytes.empty()) {
    if (prefix_len_ < kMessagePrefixBytes) {
      const size_t take = std::min(kMessagePrefixBytes - prefix_len_, bytes.size());
      std::copy_n(bytes.begin(), take, prefix_ + prefix_len_);
      prefix_len_ += take;
      bytes = bytes.subspan(take);
      if (prefix_len_ < kMessagePrefixBytes) break;
      if (prefix_[0] == 1) {
        fault_ = GrpcStatus{StatusCode::kUnimplemented, "compressed messages are not supported"};
        return fault_;
      }
      if (prefix_[0] != 0) {
        fault_ = GrpcStatus{StatusCode::kInternal, "invalid message flags " + std::to_string(prefix_[0])};
        return fault_;
      }
      // Widened before shifting, since a top byte of 0x80 or more would not fit a promoted int.
      // Bytes 00 00 01 02 give 258.
      body_len_ = (size_t{prefix_[1]} << 24) | (size_t{prefix_[2]} << 16) | (size_t{prefix_[3]} << 8) | prefix_[4];
      if (body_len_ > max_) {
        fault_ = GrpcStatus{StatusCode::kResourceExhausted, "Received message larger than max (" +
                                                                std::to_string(body_len_) + " vs. " +
                                                                std::to_string(max_) + ")"};
        return fault_;
      }
      // Comes after the limit check, so an announced length can reserve no more than `max_`.
      body_.reserve(body_len_);
    }
    // Reached even when the prefix used up the input: a zero-length message then completes at
    // once, with `take` 0.
    const size_t take = std::min(body_len_ - body_.size(), bytes.size());
    body_.append(reinterpret_cast<const char*>(bytes.data()), take);
    bytes = bytes.subspan(take);
    if (body_.size() == body_len_) {
      out.push_back(std::move(body_));
      // A moved-from string has unspecified contents, and the size of `body_` is the progress
      // count, so it must be empty here.
      body_ = std::string();
      prefix_len_ = 0;
      body_len_ = 0;
    }
  }
  return std::nullopt;
}

std::optional<GrpcStatus> MessageReader::Finish() const {
  if (fault_) return fault_;
  // `prefix_len_` returns to 0 only once a body is complete, so this covers a cut prefix and a cut
  // body alike.
  if (prefix_len_ > 0) return GrpcStatus{StatusCode::kInternal, "the stream ended inside a message"};
  return std::nullopt;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and index outside `kHex`.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b <= 0x7E && b != '%') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexDigit(text[i + 1]);
      const int lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>((hi << 4) | lo));
        i += 2;
        continue;
      }
    }
    // For "%zz" only the "%" is copied here; the next rounds handle what follows it.
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view value) {
  // At most 8 digits keep `n` below 10^8, so the accumulation cannot overflow.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (const char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  using std::chrono::nanoseconds;
  // 8 digits of hours are 3.6e11 s; as nanoseconds that overflows 64 bits,
  // so long values are capped at about 100 years, which no call waits for.
  constexpr int64_t kCapSeconds = int64_t{100} * 365 * 24 * 3600;
  auto capped = [&](int64_t seconds_per_unit) {
    // Dividing the cap avoids an overflowing product: for hours the threshold is 876000.
    return n > kCapSeconds / seconds_per_unit ? nanoseconds(std::chrono::seconds(kCapSeconds))
                                              : nanoseconds(std::chrono::seconds(n * seconds_per_unit));
  };
  switch (value.back()) {
    case 'H':
      return capped(3600);
    case 'M':
      return capped(60);
    case 'S':
      return capped(1);
    case 'm':
      // The units below a second need no cap: 99999999 ms is under 28 hours.
      return std::chrono::milliseconds(n);
    case 'u':
      return std::chrono::microseconds(n);
    case 'n':
      return nanoseconds(n);
    default:
      return std::nullopt;
  }
}

bool IsGrpcContentType(std::string_view value) {
  constexpr std::string_view kGrpc = "application/grpc";
  if (value.substr(0, kGrpc.size()) != kGrpc) return false;
  // The size test comes first, so the index is in range. "application/grpc-web" is refused.
  return value.size() == kGrpc.size() || value[kGrpc.size()] == '+' || value[kGrpc.size()] == ';';
}

}  // namespace plugin::h2
