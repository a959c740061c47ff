/*
 * Drives an nghttp2 server session from memory and maps its callbacks onto gRPC calls. Received
 * bytes go through nghttp2, whose callbacks open a stream, collect its headers, start the call,
 * feed its messages and close it. Replies travel back through a shared queue: DeliverReplies moves
 * them onto their stream, nghttp2 pulls them through ReadReply when flow control allows, and
 * PendingOutput gathers the finished frames. Each step finds its stream by id in one map, so a
 * reply to a stream already closed is discarded. Request and reply bytes are counted as held when
 * they arrive and must be given back on every path that ends a stream.
 */
#include "plugin/h2/connection.h"

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace plugin::h2 {
namespace {

// Output made by nghttp2 is pulled until this much waits for the owner.
constexpr size_t kOutputHighWater = size_t{256} << 10;
constexpr size_t kKeptOutputCapacity = size_t{64} << 10;
// Flow-control windows the server offers: large enough that a message of a
// few MiB needs few window updates. Received data is consumed at once (it
// is bounded by max_request_bytes instead).
constexpr uint32_t kStreamWindow = uint32_t{1} << 20;
// Four streams can fill their 1 MiB windows at once before this shared window is what holds them
// back.
constexpr int32_t kConnectionWindow = int32_t{4} << 20;
constexpr uint32_t kMaxHeaderListBytes = 16384;
// nghttp2's stream-reset limit, stated here so that it stays on.
constexpr uint64_t kResetBurst = 1000;
constexpr uint64_t kResetsPerSecond = 33;

struct OptionDeleter {
  void operator()(nghttp2_option* o) const { nghttp2_option_del(o); }
};
struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};

// The views need to live until the submit call returns, no longer, so callers may pass local
// strings such as a formatted status code.
nghttp2_nv Header(std::string_view name, std::string_view value) {
  // nghttp2 takes non-const pointers but only reads them (it copies names
  // and values).
  return nghttp2_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
                    const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

std::string_view View(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace

// Holds all state of one connection. nghttp2 keeps a raw pointer to it as user data, so it must
// stay at one address for as long as the session exists.
class Connection::Session {
  struct SessionDeleter {
    void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
  };

 public:
  Session(std::shared_ptr<const Methods> methods, Clock::time_point now, ConnectionOptions options)
      : methods_(std::move(methods)),
        options_(std::move(options)),
        setup_deadline_(now + options_.setup_timeout),
        replies_(std::make_shared<ReplyQueue>(options_.max_reply_bytes, options_.wake, options_.shared_replies)),
        now_(now),
        ping_tokens_(options_.ping_burst) {}

  ~Session() {
    replies_->Close();
    // Calls still open are cancelled; their handlers learn it from
    // Call::cancelled() and their observers from OnCancel.
    for (auto& [id, stream] : streams_) Cancel(*stream);
  }

  // Separate from the constructor because it can fail. Nothing else may be called unless it
  // succeeded, since the other methods use session_ unchecked. The callbacks and option objects
  // may be freed on return: nghttp2 copies what it needs from them when it makes the session.
  base::Status Init() {
    nghttp2_session_callbacks* raw_callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) return base::Error("HTTP/2: out of memory");
    const std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw_callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), &Session::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &Session::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &Session::OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), &Session::OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), &Session::OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), &Session::OnFrameSend);

    nghttp2_option* raw_option = nullptr;
    if (nghttp2_option_new(&raw_option) != 0) return base::Error("HTTP/2: out of memory");
    const std::unique_ptr<nghttp2_option, OptionDeleter> option(raw_option);
    nghttp2_option_set_no_closed_streams(option.get(), 1);
    nghttp2_option_set_stream_reset_rate_limit(option.get(), kResetBurst, kResetsPerSecond);

    nghttp2_session* raw_session = nullptr;
    if (nghttp2_session_server_new2(&raw_session, callbacks.get(), this, option.get()) != 0) {
      return base::Error("HTTP/2: out of memory");
    }
    session_.reset(raw_session);

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListBytes},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    };
    // The SETTINGS window covers single streams alone. The connection's own window, addressed as
    // stream 0, can only be raised by a window update, hence the second call.
    if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
        nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) {
      return base::Error("HTTP/2: out of memory");
    }
    return base::Status::Ok();
  }

  base::Status Receive(std::span<const uint8_t> bytes, Clock::time_point now) {
    // Set before parsing, because the callbacks run inside mem_recv and read now_ for deadlines
    // and PING accounting.
    now_ = now;
    if (failed_) return base::Error("the connection has ended");
    const ssize_t rv = nghttp2_session_mem_recv(session_.get(), bytes.data(), bytes.size());
    // No callback here asks nghttp2 to pause, so a result that is not negative means that all the
    // bytes were taken. An error is final: failed_ is never cleared, and the session gets no more
    // input.
    if (rv < 0) {
      failed_ = true;
      return base::Error(std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(rv)));
    }
    // Handlers that answered during parsing have queued their replies by now. They are handed over
    // here, once mem_recv has returned, so that the stream map and observers do not change beneath
    // a running callback.
    DeliverReplies();
    return base::Status::Ok();
  }

  std::span<const uint8_t> PendingOutput() {
    // The limit is tested before each pull, so the buffer may pass it by one chunk. After a
    // failure nothing more is pulled, but bytes gathered earlier are still returned.
    while (!failed_ && output_.size() - output_pos_ < kOutputHighWater) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) {
        failed_ = true;
        break;
      }
      if (n == 0) break;
      // Copied because nghttp2's pointer is good only until the next mem_send call.
      output_.insert(output_.end(), data, data + n);
    }
    return {output_.data() + output_pos_, output_.size() - output_pos_};
  }

  void ConsumeOutput(size_t n) {
    // Clamped, so a count larger than what is pending cannot move the position past the end. With
    // 100 bytes pending and 40 written, the position becomes 40 and the next PendingOutput starts
    // there.
    output_pos_ += std::min(n, output_.size() - output_pos_);
    if (output_pos_ == output_.size()) {
      output_.clear();
      output_pos_ = 0;
      // An idle connection does not keep the room a large reply took.
      if (output_.capacity() > kKeptOutputCapacity) std::vector<uint8_t>().swap(output_);
    }
  }

  void DeliverReplies() {
    for (ReplyEvent& e : replies_->Take()) {
      auto it = streams_.find(e.stream_id);
      // A finished call still has its stream until its last frame is out and nghttp2 closes it, so
      // both conditions are needed. The message's bytes were counted when queued and must be
      // released here, or the reply budget would shrink for good.
      if (it == streams_.end() || it->second->server_done) {
        replies_->Release(e.message.size());  // the call is over; nobody reads it
        continue;
      }
      Stream& s = *it->second;
      if (e.kind == ReplyEvent::Kind::kMessage) {
        Write(s, std::move(e.message));
      } else {
        Finish(s, std::move(e.status));
      }
    }
  }

  void OnTimer(Clock::time_point now) {
    now_ = now;
    if (!set_up_ && now >= setup_deadline_) {
      failed_ = true;  // nothing worth a GOAWAY has been said yet
      return;
    }
    // Expire only queues frames and erases nothing from streams_, so the iteration stays valid.
    // Deadlines are handled before queued replies: a reply still waiting in the queue when its
    // deadline passes is dropped, and the client gets DEADLINE_EXCEEDED.
    for (auto& [id, stream] : streams_) {
      Stream& s = *stream;
      if (s.deadline && *s.deadline <= now && !s.server_done) Expire(s);
    }
    DeliverReplies();
  }

  std::optional<Clock::time_point> NextTimer() const {
    if (failed_) return std::nullopt;
    std::optional<Clock::time_point> next;
    if (!set_up_) next = setup_deadline_;
    for (const auto& [id, stream] : streams_) {
      // Calls already answered are left out. Their deadline may lie in the past while trailers
      // wait for the client, and the owner's timer would then fire again and again with nothing to
      // do.
      if (stream->deadline && !stream->server_done && (!next || *stream->deadline < *next)) next = stream->deadline;
    }
    return next;
  }

  void Shutdown() {
    // Later calls do nothing, so the owner may ask for shutdown more than once. The GOAWAY names
    // the last stream nghttp2 processed, which tells the client which requests it can send again
    // elsewhere.
    if (failed_ || goaway_sent_) return;
    goaway_sent_ = true;
    (void)nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                                nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR, nullptr,
                                0);
  }

  // Reading stops at half a reply budget, so that the replies to calls
  // already read still fit.
  bool WantsRead() const {
    // Input can itself produce output, such as PING acknowledgements, so reading also stops while
    // too much output is unsent.
    return !failed_ && nghttp2_session_want_read(session_.get()) != 0 &&
           !replies_->Crowded() && output_.size() - output_pos_ < kOutputHighWater;
  }

  bool WantsWrite() const {
    return output_pos_ < output_.size() || (!failed_ && nghttp2_session_want_write(session_.get()) != 0);
  }

  bool Done() const {
    // Comes first so that, even after a failure, the bytes already made (a GOAWAY, for example)
    // can still be written before the owner closes.
    if (output_pos_ < output_.size()) return false;
    return failed_ || (nghttp2_session_want_read(session_.get()) == 0 &&
                       nghttp2_session_want_write(session_.get()) == 0);
  }

  ConnectionCounters counters() const {
    ConnectionCounters c;
    c.open_streams = streams_.size();
    c.held_reply_bytes = replies_->held_bytes();
    c.buffered_request_bytes = request_bytes_;
    c.pending_output_bytes = output_.size() - output_pos_;
    return c;
  }

 private:
  // One request and its reply, from the first HEADERS frame until nghttp2 closes the stream. The
  // two directions end separately: remote_done marks the client's end and server_done ours, and
  // the entry can outlive both the handler's answer and the request.
  struct Stream {
    explicit Stream(int32_t stream_id, size_t max_message) : id(stream_id), reader(max_message) {}
    const int32_t id;
    // Request headers.
    std::string method;
    std::string path;
    std::string content_type;
    std::string encoding;
    std::string timeout;
    bool started = false;      // headers checked: a call made, or refused
    bool remote_done = false;  // the client's END_STREAM arrived
    const Methods::Method* handler = nullptr;
    // Null until the headers pass every check in Start, and null for good if the request was
    // refused. Data and EndOfRequest take null to mean that there is no call to feed. Handlers
    // share it, so it may outlive the stream.
    std::shared_ptr<CallState> call;
    std::unique_ptr<StreamObserver> observer;
    MessageReader reader;
    size_t counted_request_bytes = 0;    // of request_bytes_
    std::optional<std::string> request;  // a unary call's message
    std::optional<Clock::time_point> deadline;
    // Reply.
    bool server_done = false;   // the last frame (trailers, or trailers-only) is submitted
    bool headers_sent = false;  // response headers with a data source
    bool deferred = false;      // the data source waits for more
    std::deque<std::string> out;
    size_t out_pos = 0;  // into out.front()
    // Set by Finish when headers have already gone out. ReadReply sends the trailers once this is
    // set and `out` is empty, so messages queued earlier still go first.
    std::optional<GrpcStatus> final_status;
    std::string trailer_message;  // percent-encoded, kept until the trailers are sent
  };

  static Session& From(void* user_data) { return *static_cast<Session*>(user_data); }

  Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // --- nghttp2 callbacks (all on the loop thread, inside mem_recv/mem_send)

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Trailers sent by the client are HEADERS frames of another category. They must not create a
    // stream here, nor overwrite the request's fields in OnHeader.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Session& self = From(user_data);
    self.streams_.emplace(frame->hd.stream_id,
                          std::make_unique<Stream>(frame->hd.stream_id, self.options_.max_message_bytes));
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* s = From(user_data).Find(frame->hd.stream_id);
    if (!s) return 0;
    const std::string_view n = View(name, namelen);
    const std::string_view v = View(value, valuelen);
    // If a name is repeated, the last value wins. Headers not listed here are ignored.
    if (n == ":method") {
      s->method = v;
    } else if (n == ":path") {
      s->path = v;
    } else if (n == "content-type") {
      s->content_type = v;
    } else if (n == "grpc-encoding") {
      s->encoding = v;
    } else if (n == "grpc-timeout") {
      s->timeout = v;
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Session& self = From(user_data);
    switch (frame->hd.type) {
      case NGHTTP2_PING:
        // Acknowledgements are not counted: they do not ask for an answer.
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) self.CountPing();
        return 0;
      case NGHTTP2_SETTINGS:
        self.set_up_ = true;  // the first frame after the preface
        return 0;
      case NGHTTP2_HEADERS: {
        Stream* s = self.Find(frame->hd.stream_id);
        if (!s) return 0;
        // Start must run before EndOfRequest, since one HEADERS frame can carry both the request
        // and its end. A unary call sent that way is started and then ends with INTERNAL, because
        // no message came.
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) self.Start(*s);
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self.EndOfRequest(*s);
        return 0;
      }
      case NGHTTP2_DATA: {
        Stream* s = self.Find(frame->hd.stream_id);
        // nghttp2 reports a DATA frame here after its chunks went to OnDataChunk, so the request's
        // last bytes have been parsed by now.
        if (s && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) self.EndOfRequest(*s);
        return 0;
      }
      default:
        return 0;
    }
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                         void* user_data) {
    Session& self = From(user_data);
    Stream* s = self.Find(stream_id);
    if (s) self.Data(*s, std::span<const uint8_t>(data, len));
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    Session& self = From(user_data);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    Stream& s = *it->second;
    // Without server_done the handler has not finished, so it must be told. After that, the reply
    // and request bytes are given back while the stream still exists, and the entry is erased
    // last. A handler that answers later has its reply dropped in DeliverReplies.
    if (!s.server_done) self.Cancel(s);  // reset by the client, or the connection ends
    self.DropReply(s);
    self.CountRequestBytes(s, 0);
    self.streams_.erase(it);
    return 0;
  }

  // After the last frame of a reply: a client still sending is told to stop
  // (RST_STREAM NO_ERROR), as gRPC servers do, so nothing more of a refused
  // request is read.
  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    // Recorded for every HEADERS or DATA frame, not just the last one of a reply, because
    // CountPing uses it to tell a busy connection from an idle one.
    if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) From(user_data).sent_since_ping_ = true;
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    Stream* s = From(user_data).Find(frame->hd.stream_id);
    // If the client has finished too, nghttp2 closes the stream by itself and no reset is needed.
    if (s && !s->remote_done) (void)nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static ssize_t ReadReply(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user_data) {
    Session& self = From(user_data);
    Stream* s = self.Find(stream_id);
    // This error resets the one stream; the connection goes on.
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t n = 0;
    // Fills the buffer across message borders. With messages of 10 and 20 bytes queued and room
    // for 16, it takes the 10, removes that message, takes 6 of the next and leaves out_pos at 6.
    // An empty message is removed without adding bytes.
    while (n < length && !s->out.empty()) {
      const std::string& front = s->out.front();
      const size_t take = std::min(length - n, front.size() - s->out_pos);
      std::copy_n(front.data() + s->out_pos, take, reinterpret_cast<char*>(buf) + n);
      n += take;
      s->out_pos += take;
      if (s->out_pos == front.size()) {
        s->out.pop_front();
        s->out_pos = 0;
      }
    }
    // From here on these bytes count as pending output instead of held replies.
    self.replies_->Release(n);
    // EOF ends the body, and NO_END_STREAM leaves the stream open for the trailers, which carry
    // END_STREAM. Without that flag the stream would end before grpc-status was sent.
    if (s->out.empty() && s->final_status) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      self.SubmitTrailers(*s);
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      // nghttp2 will not ask again for this stream until it is resumed. Write and Finish look at
      // this flag to do so; if they did not, the reply would stall.
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  // --- calls

  // The request's headers are complete: check them and start the call, or
  // answer at once.
  void Start(Stream& s) {
    s.started = true;
    // A wrong method or content type gets a plain HTTP error, since the client may not speak gRPC.
    // Later checks answer with HTTP 200 and a gRPC status.
    if (s.method != "POST") return Refuse(s, "405", {StatusCode::kInternal, "gRPC requires the method POST"});
    if (!IsGrpcContentType(s.content_type)) {
      return Refuse(s, "415", {StatusCode::kInternal, "invalid gRPC request content-type \"" + s.content_type + "\""});
    }
    if (!s.encoding.empty() && s.encoding != "identity") {
      return Finish(s, {StatusCode::kUnimplemented, "compression \"" + s.encoding + "\" is not supported"});
    }
    if (!s.timeout.empty()) {
      const auto timeout = ParseTimeout(s.timeout);
      if (!timeout) return Finish(s, {StatusCode::kInternal, "invalid grpc-timeout \"" + s.timeout + "\""});
      // Counted from the time given to the Receive call that completed the headers.
      s.deadline = now_ + std::chrono::duration_cast<Clock::duration>(*timeout);
    }
    s.handler = methods_->Find(s.path);
    if (!s.handler) return Finish(s, {StatusCode::kUnimplemented, "unknown method " + s.path});
    // A timeout of zero has already passed, so the call is answered without the handler ever
    // running.
    if (s.deadline && *s.deadline <= now_) return Expire(s);

    // Filled in completely before a Call made from it reaches the handler, which may pass it to
    // another thread.
    s.call = std::make_shared<CallState>();
    s.call->stream_id = s.id;
    s.call->method = s.path;
    s.call->deadline = s.deadline;
    s.call->replies = replies_;
    // A streaming handler starts now and gets messages as they arrive. A unary one waits until
    // EndOfRequest has the whole message.
    if (s.handler->streaming) s.observer = s.handler->streaming(Call(s.call));
  }

  void Data(Stream& s, std::span<const uint8_t> bytes) {
    if (s.server_done || !s.call) return;  // answered already: the rest is dropped
    std::vector<std::string> messages;
    const std::optional<GrpcStatus> fault = s.reader.Feed(bytes, messages);
    // One chunk can complete several messages and then hit a fault. The complete ones are handled
    // first, and the fault ends the call afterwards.
    for (std::string& m : messages) {
      if (s.server_done) break;
      if (s.observer) {
        s.observer->OnMessage(std::move(m));
      } else if (s.request) {
        // The second message shows up here, before the request has ended, so the handler of a
        // unary call is never run with a first message that was followed by another.
        s.request.reset();
        Finish(s, {StatusCode::kInternal, "more than one request message on a unary call"});
      } else {
        s.request = std::move(m);
      }
    }
    if (s.server_done) return;
    if (fault) return Finish(s, *fault);
    // Counts the partial message in the reader and, for a unary call, the complete message waiting
    // for the end of the request. Messages given to an observer are no longer counted.
    CountRequestBytes(s, s.reader.buffered() + (s.request ? s.request->size() : 0));
    // The sum covers all streams, but the one whose data crossed the limit is the one ended.
    // Finish gives its bytes back, and the other calls go on.
    if (request_bytes_ > options_.max_request_bytes) {
      Finish(s, {StatusCode::kResourceExhausted, "the connection holds too many request bytes"});
    }
  }

  void EndOfRequest(Stream& s) {
    // Set even for a call already answered, because OnFrameSend uses it to decide whether the
    // client must be told to stop.
    s.remote_done = true;
    if (s.server_done || !s.call) return;
    if (const auto fault = s.reader.Finish()) return Finish(s, *fault);
    if (s.observer) {
      s.observer->OnHalfClose();
      return;
    }
    if (!s.request) return Finish(s, {StatusCode::kInternal, "the unary call ended without a request message"});
    // The message leaves the stream and the count before the handler runs; from then on its memory
    // is the handler's concern and max_request_bytes does not cover it.
    std::string request = std::move(*s.request);
    s.request.reset();
    CountRequestBytes(s, 0);
    s.handler->unary(std::move(request), Call(s.call));
  }

  void Write(Stream& s, std::string framed) {
    // Queued before nghttp2 is told, so that ReadReply finds it. If headers are out and the stream
    // is not deferred, nothing more is needed: nghttp2 is still pulling from it.
    s.out.push_back(std::move(framed));
    if (!s.headers_sent) {
      SubmitHeaders(s);
    } else if (s.deferred) {
      s.deferred = false;
      (void)nghttp2_session_resume_data(session_.get(), s.id);
    }
  }

  // Ends the call with `status`: trailers after the messages already sent,
  // or a trailers-only response.
  void Finish(Stream& s, GrpcStatus status) {
    // The first status wins; later calls change nothing.
    if (s.server_done) return;
    s.server_done = true;
    // Tells the handler's side, possibly on another thread, that the call is over.
    if (s.call) s.call->finished.store(true, std::memory_order_release);
    s.observer.reset();
    s.request.reset();
    CountRequestBytes(s, 0);
    s.trailer_message = PercentEncode(status.message);
    // No message was sent, so the status goes in the response headers. Passing no data provider
    // makes nghttp2 end the stream with that frame.
    if (!s.headers_sent) {
      const std::string code = std::to_string(static_cast<int>(status.code));
      std::vector<nghttp2_nv> nv = {Header(":status", "200"), Header("content-type", "application/grpc"),
                                    Header("grpc-status", code)};
      if (!s.trailer_message.empty()) nv.push_back(Header("grpc-message", s.trailer_message));
      (void)nghttp2_submit_response(session_.get(), s.id, nv.data(), nv.size(), nullptr);
      return;
    }
    // Must be set before the resume, or ReadReply would find neither data nor a status and defer
    // again. A stream that is not deferred meets the status once it has drained its messages.
    s.final_status = std::move(status);
    if (s.deferred) {
      s.deferred = false;
      (void)nghttp2_session_resume_data(session_.get(), s.id);
    }
  }

  // An HTTP-level refusal (wrong method or content type): no gRPC call.
  void Refuse(Stream& s, std::string_view http_status, const GrpcStatus& status) {
    // Runs before a CallState or observer exists, so there is no handler to notify and no request
    // bytes to return.
    s.server_done = true;
    s.trailer_message = PercentEncode(status.message);
    const std::string code = std::to_string(static_cast<int>(status.code));
    const nghttp2_nv nv[] = {Header(":status", http_status), Header("grpc-status", code),
                             Header("grpc-message", s.trailer_message)};
    (void)nghttp2_submit_response(session_.get(), s.id, nv, std::size(nv), nullptr);
  }

  void Expire(Stream& s) {
    // Must come before Finish, which destroys the observer without calling OnCancel.
    Cancel(s, StatusCode::kDeadlineExceeded);
    Finish(s, {StatusCode::kDeadlineExceeded, "Deadline Exceeded"});
  }

  // The call is over for its handler: it learns so (and why) from its Call,
  // and an observer gets its last callback.
  void Cancel(Stream& s, StatusCode why = StatusCode::kCancelled) {
    // The reason is stored before OnCancel runs, so an observer that asks its Call finds it there.
    if (s.call) s.call->ended_by.store(why, std::memory_order_release);
    // Moving the observer out first means it gets OnCancel at most once, and it is destroyed when
    // this statement ends. Nothing is sent to the client from here.
    if (auto observer = std::move(s.observer)) observer->OnCancel();
  }

  void SubmitHeaders(Stream& s) {
    s.headers_sent = true;
    const nghttp2_nv nv[] = {Header(":status", "200"), Header("content-type", "application/grpc")};
    // nghttp2 copies the provider, so a local is enough. Its source field stays empty because
    // ReadReply looks the stream up by id, which leaves no pointer to dangle.
    nghttp2_data_provider provider{};
    provider.read_callback = &Session::ReadReply;
    (void)nghttp2_submit_response(session_.get(), s.id, nv, std::size(nv), &provider);
  }

  void SubmitTrailers(Stream& s) {
    const std::string code = std::to_string(static_cast<int>(s.final_status->code));
    std::vector<nghttp2_nv> nv = {Header("grpc-status", code)};
    if (!s.trailer_message.empty()) nv.push_back(Header("grpc-message", s.trailer_message));
    (void)nghttp2_submit_trailer(session_.get(), s.id, nv.data(), nv.size());
  }

  // Reply bytes of a closed stream leave the bound.
  void DropReply(Stream& s) {
    size_t n = 0;
    for (const std::string& m : s.out) n += m.size();
    // The part of the front message already read was released by ReadReply. With messages of 10
    // and 20 bytes and out_pos at 4, 26 bytes are released here.
    if (!s.out.empty()) n -= s.out_pos;
    s.out.clear();
    s.out_pos = 0;
    replies_->Release(n);
  }

  void CountRequestBytes(Stream& s, size_t now_held) {
    // Replaces this stream's share of the total. With 5000 in total and 1000 from this stream, a
    // new figure of 1500 gives 5500, and a later 0 gives 4000. Passing 0 twice does no harm.
    request_bytes_ = request_bytes_ - s.counted_request_bytes + now_held;
    s.counted_request_bytes = now_held;
  }

  // PINGs beyond the burst, faster than one per interval, end the
  // connection. A PING that follows replies (HEADERS or DATA sent since the
  // one before) starts a full burst again: clients measure the bandwidth
  // of a busy connection with a PING after the data they receive, as often
  // as data comes; only PINGs with nothing sent in between count as a
  // flood.
  void CountPing() {
    if (sent_since_ping_) {
      sent_since_ping_ = false;
      ping_tokens_ = options_.ping_burst;
      ping_refilled_ = now_;
    }
    // A token bucket: each PING costs one token and each full interval earns one, up to the burst.
    // At the defaults, 32 PINGs at one instant pass and the 33rd ends the connection. With an
    // interval of zero no tokens are earned by waiting.
    if (ping_tokens_ < options_.ping_burst && options_.ping_interval.count() > 0) {
      const auto earned = (now_ - ping_refilled_) / options_.ping_interval;
      // When nothing was earned the refill time is left alone, so short gaps add up: at 250 ms per
      // token, PINGs 100 ms apart earn one on the third. The remainder is then dropped: 10 tokens
      // after 600 ms become 12, and the spare 100 ms is lost.
      if (earned > 0) {
        ping_tokens_ = static_cast<uint32_t>(
            std::min<int64_t>(options_.ping_burst, static_cast<int64_t>(ping_tokens_) + earned));
        ping_refilled_ = now_;
      }
    } else {
      // While the bucket is full, its clock moves along, so a long quiet time does not build up
      // credit beyond the burst. This also gives the refill time its first real value.
      ping_refilled_ = now_;
    }
    if (ping_tokens_ > 0) {
      --ping_tokens_;
      return;
    }
    (void)nghttp2_session_terminate_session(session_.get(), NGHTTP2_ENHANCE_YOUR_CALM);
  }

  const std::shared_ptr<const Methods> methods_;
  // Members are initialised in the order declared, and setup_deadline_, replies_ and ping_tokens_
  // read options_, so it must stay ahead of them.
  const ConnectionOptions options_;
  const Clock::time_point setup_deadline_;
  // Shared with every CallState, so a handler that still holds its Call after the connection is
  // gone has a valid, closed queue to answer into.
  const std::shared_ptr<ReplyQueue> replies_;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  size_t request_bytes_ = 0;
  std::vector<uint8_t> output_;
  size_t output_pos_ = 0;
  // The latest time passed in by the owner; no clock is read here.
  Clock::time_point now_;
  uint32_t ping_tokens_;
  Clock::time_point ping_refilled_{};
  bool sent_since_ping_ = false;  // HEADERS or DATA sent since the last PING
  bool set_up_ = false;  // the client's SETTINGS arrived
  bool failed_ = false;
  bool goaway_sent_ = false;
};

base::Result<std::unique_ptr<Connection>> Connection::Create(std::shared_ptr<const Methods> methods,
                                                             Clock::time_point now, ConnectionOptions options) {
  auto session = std::make_unique<Session>(std::move(methods), now, std::move(options));
  RETURN_IF_ERROR(session->Init());
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Connection>(new Connection(std::move(session)));
}

Connection::Connection(std::unique_ptr<Session> session) : session_(std::move(session)) {}
// Defined here, where Session is a complete type, as the unique_ptr needs that to delete it.
Connection::~Connection() = default;

base::Status Connection::Receive(std::span<const uint8_t> bytes, Clock::time_point now) {
  return session_->Receive(bytes, now);
}
std::span<const uint8_t> Connection::PendingOutput() { return session_->PendingOutput(); }
void Connection::ConsumeOutput(size_t n) { session_->ConsumeOutput(n); }
void Connection::DeliverReplies() { session_->DeliverReplies(); }
void Connection::OnTimer(Clock::time_point now) { session_->OnTimer(now); }
std::optional<Clock::time_point> Connection::NextTimer() const { return session_->NextTimer(); }
void Connection::Shutdown() { session_->Shutdown(); }
bool Connection::WantsRead() const { return session_->WantsRead(); }
bool Connection::WantsWrite() const { return session_->WantsWrite(); }
bool Connection::Done() const { return session_->Done(); }
ConnectionCounters Connection::counters() const { return session_->counters(); }

}  // namespace plugin::h2
