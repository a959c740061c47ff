/*
 * Matches the streams of one session to the callers that wait for them, by a 4-byte number that
 * travels first on a stream. Run accepts streams and starts a File task for each, which reads the
 * number, puts the stream into filed_ and stays until the entry is taken or its wait ends.
 * AcceptId takes an entry out and echoes the number, while Dial does the reverse toward the host
 * without using the map. The map and closed_ share mu_, and cv_ tells waiters that either has
 * changed.
 */
#include "plugin/netrpc/stream_broker.h"

#include <string>
#include <utility>

#include "plugin/mux/errors.h"

namespace plugin::netrpc {

std::string EncodeStreamNumber(uint32_t id) {
  std::string out(4, '\0');
  // Lowest byte first: 258 (0x102) becomes the bytes 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((id >> (8 * i)) & 0xff);
  return out;
}

uint32_t DecodeStreamNumber(const char bytes[4]) {
  uint32_t id = 0;
  // The step through unsigned char matters where char is signed: a byte of 0xC8 would otherwise
  // sign-extend and set all the higher bits of the number.
  for (int i = 0; i < 4; ++i) id |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return id;
}

StreamBroker::StreamBroker(mux::Session& session, Options options)
    : session_(session), options_(options), filing_(options.max_pending) {}

StreamBroker::~StreamBroker() {
  // Close comes first so that tasks waiting for a taker wake up. A task still reading a number can
  // hold up the Wait below until its read deadline.
  Close();
  filing_.Wait();
}

void StreamBroker::Run() {
  for (;;) {
    base::Result<std::shared_ptr<mux::Stream>> stream = session_.Accept();
    if (!stream.ok()) return;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        (*stream)->Close();
        return;
      }
    }
    std::shared_ptr<mux::Stream> s = std::move(stream).value();
    // Streams are numbered here, in the order they arrive: the tasks that
    // read their numbers may finish in any order.
    const uint64_t arrival = ++arrivals_;
    // A stream that cannot get a task is closed, as one whose number does
    // not come.
    if (!filing_.Spawn([this, s, arrival] { File(s, arrival); }).ok()) s->Close();
  }
}

void StreamBroker::File(const std::shared_ptr<mux::Stream>& stream, uint64_t arrival) {
  char number[4];
  if (!stream->ReadFull(number, sizeof number, mux::After(options_.wait)).ok()) {
    stream->Close();
    return;
  }
  const uint32_t id = DecodeStreamNumber(number);
  std::unique_lock lock(mu_);
  // Close may have run during the read and has then already emptied the map, so filing now would
  // leave the stream waiting for a taker that cannot come.
  if (closed_) {
    lock.unlock();
    stream->Close();
    return;
  }
  // Of two streams under a number that is still waiting, the one that
  // arrived later is kept and the other closed, whichever task gets here
  // first.
  std::shared_ptr<mux::Stream> replaced;
  if (auto it = filed_.find(id); it != filed_.end()) {
    if (it->second.arrival > arrival) {
      lock.unlock();
      stream->Close();
      return;
    }
    replaced = std::move(it->second.stream);
  }
  filed_[id] = Filed{stream, arrival};
  cv_.notify_all();
  if (replaced) {
    lock.unlock();
    replaced->Close();
    lock.lock();
  }
  // Comparing the arrival as well as the number keeps this task from removing a later stream that
  // was filed under the same number.
  auto still_filed = [&] {
    auto it = filed_.find(id);
    return it != filed_.end() && it->second.arrival == arrival;
  };
  mux::WaitUntil(cv_, lock, mux::After(options_.wait), [&] { return !still_filed(); });
  if (!still_filed()) return;  // claimed (or replaced, or the broker closed)
  filed_.erase(id);
  lock.unlock();
  stream->Close();
}

base::Result<std::shared_ptr<mux::Stream>> StreamBroker::AcceptId(uint32_t id) {
  std::shared_ptr<mux::Stream> stream;
  {
    std::unique_lock lock(mu_);
    mux::WaitUntil(cv_, lock, mux::After(options_.wait),
                   [&] { return closed_ || filed_.count(id) > 0; });
    if (closed_) return base::Error::Of(mux::SessionClosed{"the connection ended"});
    auto it = filed_.find(id);
    if (it == filed_.end()) return base::Error(std::string(kAcceptTimeoutText));
    stream = std::move(it->second.stream);
    filed_.erase(it);
    // Wakes the File task of this stream, which finds its entry gone and ends, freeing its place
    // among the pending ones.
    cv_.notify_all();
  }
  base::Status acked = stream->Write(EncodeStreamNumber(id), mux::After(options_.wait));
  if (!acked.ok()) {
    stream->Close();
    return acked.error();
  }
  return stream;
}

base::Result<std::shared_ptr<mux::Stream>> StreamBroker::Dial(uint32_t id) {
  ASSIGN_OR_RETURN(std::shared_ptr<mux::Stream> stream, session_.Open());
  // One deadline covers both the write and the read, so a slow write leaves less time for the
  // acknowledgement.
  const mux::Deadline deadline = mux::After(options_.wait);
  base::Status sent = stream->Write(EncodeStreamNumber(id), deadline);
  char ack[4];
  base::Status got = sent.ok() ? stream->ReadFull(ack, sizeof ack, deadline) : sent;
  if (!got.ok()) {
    stream->Close();
    return got.error();
  }
  if (uint32_t back = DecodeStreamNumber(ack); back != id) {
    stream->Close();
    return base::Error("bad ack: " + std::to_string(back) + " (expected " + std::to_string(id) + ")");
  }
  return stream;
}

void StreamBroker::Close() {
  std::map<uint32_t, Filed> left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Swapping the map out lets the streams be closed without the lock, and a second call finds
    // nothing left to close.
    left.swap(filed_);
    cv_.notify_all();
  }
  for (auto& [id, f] : left) f.stream->Close();
}

}  // namespace plugin::netrpc
