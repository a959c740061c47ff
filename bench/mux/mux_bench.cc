// Raw throughput of the stream multiplexer over loopback TCP, next to plain
// loopback TCP in the same run: one channel, and 16 channels at once (16
// streams in one session, against 16 TCP connections). Each iteration moves
// 64 MiB in total, split evenly over the channels, each channel with a
// writer and a reader thread of its own. The "MB/s" counter is in 10^6 bytes
// per second.
#include <benchmark/benchmark.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "plugin/mux/session.h"

namespace {

constexpr size_t kTotal = 64 << 20;
constexpr size_t kChunk = 64 << 10;

// One direction of a channel, whatever carries it.
struct Channel {
  std::function<bool(std::string_view)> write;
  std::function<bool(char*, size_t)> read_exactly;  // exactly n bytes; false on an error or the end
};

void Pump(benchmark::State& state, std::vector<Channel>& channels) {
  const size_t per = kTotal / channels.size();
  const std::string chunk(kChunk, 'x');
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (Channel& c : channels) {
      threads.emplace_back([&] {
        for (size_t sent = 0; sent < per; sent += kChunk) {
          if (!c.write(std::string_view(chunk).substr(0, std::min(kChunk, per - sent)))) return;
        }
      });
      threads.emplace_back([&] {
        std::vector<char> buf(kChunk);
        for (size_t got = 0; got < per;) {
          size_t n = std::min(kChunk, per - got);
          if (!c.read_exactly(buf.data(), n)) {
            state.SkipWithError("read failed");
            return;
          }
          got += n;
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  double bytes = static_cast<double>(state.iterations()) * static_cast<double>(per * channels.size());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

// Reads exactly n bytes through `read`.
template <typename ReadFn>
bool ReadExactly(ReadFn read, char* buf, size_t n) {
  for (size_t got = 0; got < n;) {
    auto r = read(buf + got, n - got);
    if (!r.ok() || *r == 0) return false;
    got += *r;
  }
  return true;
}

struct TcpPair {
  std::unique_ptr<muxtest::TcpConn> a, b;
};

TcpPair ConnectPair(muxtest::TcpListener& listener) {
  auto connecting = std::async(std::launch::async, [&] { return muxtest::Connect(listener.port()); });
  auto accepted = listener.Accept();
  auto connected = connecting.get();
  if (!accepted.ok() || !connected.ok()) std::abort();
  return {std::move(*connected), std::move(*accepted)};
}

void BM_PlainTcp(benchmark::State& state) {
  auto listener = muxtest::TcpListener::Open();
  if (!listener.ok()) return state.SkipWithError("listen failed");
  std::vector<TcpPair> pairs;
  std::vector<Channel> channels;
  for (int i = 0; i < state.range(0); ++i) pairs.push_back(ConnectPair(**listener));
  for (TcpPair& p : pairs) {
    channels.push_back({[&p](std::string_view d) { return p.a->Write(d).ok(); },
                        [&p](char* buf, size_t n) {
                          return ReadExactly([&](char* b, size_t k) { return p.b->Read(b, k); }, buf, n);
                        }});
  }
  Pump(state, channels);
}

void BM_Mux(benchmark::State& state) {
  auto listener = muxtest::TcpListener::Open();
  if (!listener.ok()) return state.SkipWithError("listen failed");
  TcpPair p = ConnectPair(**listener);
  auto client = mux::Session::Start(std::move(p.a), mux::Role::kClient);
  auto server = mux::Session::Start(std::move(p.b), mux::Role::kServer);
  std::vector<std::shared_ptr<mux::Stream>> out, in;
  for (int i = 0; i < state.range(0); ++i) {
    auto s = client->Open();
    if (!s.ok() || !(*s)->Write("!").ok()) return state.SkipWithError("open failed");
    auto t = server->Accept();
    char c;
    if (!t.ok() || !(*t)->ReadFull(&c, 1).ok()) return state.SkipWithError("accept failed");
    out.push_back(*s);
    in.push_back(*t);
  }
  std::vector<Channel> channels;
  for (size_t i = 0; i < out.size(); ++i) {
    channels.push_back({[s = out[i]](std::string_view d) { return s->Write(d).ok(); },
                        [s = in[i]](char* buf, size_t n) { return s->ReadFull(buf, n).ok(); }});
  }
  Pump(state, channels);
  client->Close();
  server->Close();
}

BENCHMARK(BM_PlainTcp)->ArgName("channels")->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mux)->ArgName("streams")->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
