// The copies of the redirected standard streams: what is written to the pipe
// arrives on the stream of an attached copy, is drained while no copy is
// attached, and the copy ends cleanly at the end of the pipe or on Stop.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/thread.h"
#include "platform/platform.h"
#include "plugin/netrpc/pipe_source.h"
#include "session_pair.h"

namespace plugin::netrpc {
namespace {

using testing::SessionPair;

struct CopyFixture {
  // The first `refused_starts` thread starts of the source are refused.
  explicit CopyFixture(int refused_starts = 0) {
    auto p = platform::CreatePipe();
    EXPECT_TRUE(p.ok());
    write_end = std::move(p->write);
    base::RefuseNextThreadStarts(refused_starts);
    source = PipeSource::Start(std::move(p->read));
    base::RefuseNextThreadStarts(0);
    auto opened = pair.host->Open();
    EXPECT_TRUE(opened.ok());
    host_stream = *opened;
    EXPECT_TRUE(host_stream->Write("x").ok());  // makes the plug-in side see it
    auto accepted = pair.plugin->Accept();
    EXPECT_TRUE(accepted.ok());
    plugin_stream = *accepted;
    char c;
    EXPECT_TRUE(plugin_stream->ReadFull(&c, 1).ok());
  }

  std::string Receive(size_t n) {
    std::string out(n, '\0');
    EXPECT_TRUE(host_stream->ReadFull(out.data(), n, mux::After(std::chrono::seconds(10))).ok());
    return out;
  }

  SessionPair pair;
  platform::FileHandle write_end;
  std::shared_ptr<PipeSource> source;
  std::shared_ptr<mux::Stream> host_stream;
  std::shared_ptr<mux::Stream> plugin_stream;
};

TEST(PipeSource, CopiesWhatIsWrittenAndEndsWithThePipe) {
  CopyFixture f;
  std::unique_ptr<PipeSource::Copy> copy = f.source->Attach().value();
  base::Status result;
  std::thread task([&] { result = copy->Run(*f.plugin_stream); });
  ASSERT_TRUE(platform::WriteAll(f.write_end.get(), "hello "));
  EXPECT_EQ(f.Receive(6), "hello ");
  std::string big(200000, 'b');
  ASSERT_TRUE(platform::WriteAll(f.write_end.get(), big));
  EXPECT_EQ(f.Receive(big.size()), big);
  f.write_end.Reset();  // the last writer goes
  task.join();
  EXPECT_TRUE(result.ok());
  char c;
  base::Result<size_t> end = f.host_stream->Read(&c, 1, mux::After(std::chrono::seconds(10)));
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u) << "the stream is half-closed after the pipe ends";
}

TEST(PipeSource, AReaderTheSystemRefusedIsStartedByTheNextAttach) {
  CopyFixture f(1);
  base::RefuseNextThreadStarts(1);
  base::Result<std::unique_ptr<PipeSource::Copy>> refused = f.source->Attach();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "cannot start a thread: refused for a test");
  std::unique_ptr<PipeSource::Copy> copy = f.source->Attach().value();
  base::Status result;
  std::thread task([&] { result = copy->Run(*f.plugin_stream); });
  ASSERT_TRUE(platform::WriteAll(f.write_end.get(), "late"));
  EXPECT_EQ(f.Receive(4), "late");
  copy->Stop();
  task.join();
  EXPECT_TRUE(result.ok());
}

TEST(PipeSource, WithoutCopiesThePipeIsDrained) {
  CopyFixture f;
  // Far more than a pipe holds: the write only finishes if it is read.
  std::string lots(4 << 20, 'z');
  ASSERT_TRUE(platform::WriteAll(f.write_end.get(), lots));
  // What was written before any copy was attached is gone; what comes
  // after reaches the copy.
  std::unique_ptr<PipeSource::Copy> copy = f.source->Attach().value();
  std::thread task([&] { (void)copy->Run(*f.plugin_stream); });
  ASSERT_TRUE(platform::WriteAll(f.write_end.get(), "after"));
  std::string got;
  while (got.find("after") == std::string::npos) {
    char buf[4096];
    base::Result<size_t> n = f.host_stream->Read(buf, sizeof buf, mux::After(std::chrono::seconds(10)));
    ASSERT_TRUE(n.ok() && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_LE(got.size(), PipeSource::kChunkSize * (PipeSource::kMaxQueuedChunks + 1) + 5)
      << "at most the chunks in flight when the copy came";
  copy->Stop();
  task.join();
}

TEST(PipeSource, StopEndsAWaitingCopy) {
  CopyFixture f;
  std::unique_ptr<PipeSource::Copy> copy = f.source->Attach().value();
  base::Status result = base::Error("not run");
  std::thread task([&] { result = copy->Run(*f.plugin_stream); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  copy->Stop();
  task.join();
  EXPECT_TRUE(result.ok());
}

TEST(PipeSource, AFailedWriteEndsTheCopyWithItsError) {
  CopyFixture f;
  std::unique_ptr<PipeSource::Copy> copy = f.source->Attach().value();
  f.plugin_stream->Reset();
  ASSERT_TRUE(platform::WriteAll(f.write_end.get(), "lost"));
  base::Status result = copy->Run(*f.plugin_stream);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "stream reset");
}

TEST(PipeSource, EachChunkGoesToOneCopy) {
  CopyFixture a;
  // A second stream on the same session pair for the second copy.
  auto opened = a.pair.host->Open();
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE((*opened)->Write("x").ok());
  auto accepted = a.pair.plugin->Accept();
  ASSERT_TRUE(accepted.ok());
  char c;
  ASSERT_TRUE((*accepted)->ReadFull(&c, 1).ok());

  std::unique_ptr<PipeSource::Copy> one = a.source->Attach().value();
  std::unique_ptr<PipeSource::Copy> two = a.source->Attach().value();
  std::thread t1([&] { (void)one->Run(*a.plugin_stream); });
  std::thread t2([&] { (void)two->Run(**accepted); });
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(platform::WriteAll(a.write_end.get(), "0123456789"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  a.write_end.Reset();
  t1.join();
  t2.join();
  auto drain = [](mux::Stream& s) {
    std::string out;
    char buf[4096];
    for (;;) {
      base::Result<size_t> n = s.Read(buf, sizeof buf, mux::After(std::chrono::seconds(10)));
      if (!n.ok() || *n == 0) return out;
      out.append(buf, *n);
    }
  };
  std::string got = drain(*a.host_stream) + drain(**opened);
  EXPECT_EQ(got.size(), 500u) << "every byte arrives once, on one stream or the other";
}

}  // namespace
}  // namespace plugin::netrpc
