// gRPC's layer over HTTP/2. Byte 0 picks the mode and how the rest is cut:
//   even: the rest is a stream's DATA payload, read by a MessageReader
//         whole and in pieces; both readings must give the same messages
//         and the same fault, and the messages framed again must give back
//         the bytes they were read from;
//   odd:  the rest is what a client sends on a connection (preface
//         included), fed to a server Connection in pieces, with the output
//         read, replies delivered and the clock moving between pieces; the
//         connection's stream, request and reply bounds must hold throughout.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "plugin/h2/connection.h"
#include "plugin/h2/grpc_wire.h"

namespace {

using plugin::h2::Call;
using plugin::h2::Clock;
using plugin::h2::GrpcStatus;

constexpr size_t kMaxMessage = 4096;

void Messages(std::span<const uint8_t> bytes, size_t piece) {
  plugin::h2::MessageReader whole_reader(kMaxMessage);
  std::vector<std::string> whole;
  const auto whole_fault = whole_reader.Feed(bytes, whole);
  const auto whole_end = whole_reader.Finish();

  plugin::h2::MessageReader cut_reader(kMaxMessage);
  std::vector<std::string> cut;
  std::optional<GrpcStatus> cut_fault;
  for (size_t at = 0; at < bytes.size() && !cut_fault; at += piece) {
    cut_fault = cut_reader.Feed(bytes.subspan(at, std::min(piece, bytes.size() - at)), cut);
  }
  const auto cut_end = cut_reader.Finish();
  fuzz::Check(whole == cut, "messages differ by the cut");
  fuzz::Check(whole_fault.has_value() == cut_fault.has_value(), "fault differs by the cut");
  if (whole_fault) fuzz::Check(whole_fault->code == cut_fault->code, "fault code differs by the cut");
  fuzz::Check(whole_end.has_value() == cut_end.has_value(), "end differs by the cut");
  std::string again;
  for (const std::string& m : whole) {
    fuzz::Check(m.size() <= kMaxMessage, "a message over the limit was read");
    again += plugin::h2::FrameMessage(m);
  }
  fuzz::Check(again.size() <= bytes.size() &&
                  again == std::string(reinterpret_cast<const char*>(bytes.data()), again.size()),
              "framed again, the messages are not the bytes they came from");
  if (!whole_fault) fuzz::Check(again.size() + whole_reader.buffered() == bytes.size(), "bytes lost");
}

std::shared_ptr<const plugin::h2::Methods> Methods(std::vector<Call>& held) {
  auto m = std::make_shared<plugin::h2::Methods>();
  m->AddUnary("/t.T/Echo", [](std::string request, Call call) { call.Reply(request); });
  m->AddUnary("/t.T/Held", [&held](std::string, Call call) { held.push_back(call); });
  class Echo final : public plugin::h2::StreamObserver {
   public:
    explicit Echo(Call c) : call_(std::move(c)) {}
    void OnMessage(std::string m) override { (void)call_.Write(m); }
    void OnHalfClose() override { call_.Finish(GrpcStatus::Ok()); }
    void OnCancel() override {}

   private:
    Call call_;
  };
  m->AddStreaming("/t.T/Stream", [](Call call) { return std::make_unique<Echo>(call); });
  return m;
}

void Connection(std::span<const uint8_t> bytes, size_t piece) {
  std::vector<Call> held;
  plugin::h2::ConnectionOptions options;
  options.max_message_bytes = kMaxMessage;
  options.max_request_bytes = 4 * kMaxMessage;
  options.max_reply_bytes = 8 * kMaxMessage;
  Clock::time_point now{};
  auto made = plugin::h2::Connection::Create(Methods(held), now, options);
  fuzz::Check(made.ok(), "no connection");
  auto& conn = *made.value();
  for (size_t at = 0; at < bytes.size(); at += piece) {
    now += std::chrono::milliseconds(50);
    if (!conn.Receive(bytes.subspan(at, std::min(piece, bytes.size() - at)), now).ok()) break;
    conn.OnTimer(now);
    if (held.size() > 2) {
      held.front().Reply("late");
      held.erase(held.begin());
    }
    conn.DeliverReplies();
    for (auto out = conn.PendingOutput(); !out.empty(); out = conn.PendingOutput()) conn.ConsumeOutput(out.size());
    const auto c = conn.counters();
    fuzz::Check(c.open_streams <= options.max_concurrent_streams, "more streams than the cap");
    fuzz::Check(c.buffered_request_bytes <= options.max_request_bytes, "request bytes past the bound");
    fuzz::Check(c.held_reply_bytes <= options.max_reply_bytes + kMaxMessage + plugin::h2::kMessagePrefixBytes,
                "reply bytes past the bound");
  }
  conn.Shutdown();
  for (const Call& call : held) call.Reply("end");
  conn.DeliverReplies();
  for (auto out = conn.PendingOutput(); !out.empty(); out = conn.PendingOutput()) conn.ConsumeOutput(out.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  const size_t piece = size_t{1} << ((data[0] >> 1) % 12);  // 1 byte to 2 KiB
  if (data[0] % 2 == 0) {
    Messages(rest, piece);
  } else {
    Connection(rest, piece);
  }
  return 0;
}
