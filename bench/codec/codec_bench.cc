// Speed of the value codec: a full statuscake_test state decoded and encoded
// by its object type, beside msgpack-cxx's generic unpack and pack of the same
// bytes; and large sets and maps, at two sizes each, for the cost per element.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <msgpack.hpp>
#include <random>

#include "codec_test_util.h"
#include "plugin/codec/msgpack.h"

namespace plugin {
namespace {

void TypedRoundTrip(benchmark::State& state, const std::string& bytes, const HostType& type,
                    int64_t elements) {
  for (auto _ : state) {
    auto v = DecodeMsgpack(bytes, type);
    if (!v.ok()) {
      state.SkipWithError(v.error().message().c_str());
      return;
    }
    auto out = EncodeMsgpack(*v, type);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * elements);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

void GenericRoundTrip(benchmark::State& state, const std::string& bytes, int64_t elements) {
  for (auto _ : state) {
    msgpack::object_handle oh = msgpack::unpack(bytes.data(), bytes.size());
    msgpack::sbuffer out;
    msgpack::pack(out, oh.get());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * elements);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

const std::string& StatuscakeBytes() {
  static const std::string bytes =
      EncodeMsgpack(testing::StatuscakeTestState(), testing::StatuscakeTestType()).value();
  return bytes;
}

void BM_StatuscakeState_Typed(benchmark::State& state) {
  static const HostType type = testing::StatuscakeTestType();
  TypedRoundTrip(state, StatuscakeBytes(), type, 36);
}
BENCHMARK(BM_StatuscakeState_Typed);

void BM_StatuscakeState_Generic(benchmark::State& state) { GenericRoundTrip(state, StatuscakeBytes(), 36); }
BENCHMARK(BM_StatuscakeState_Generic);

// n distinct strings in a shuffled order, as an array.
std::string StringArrayBytes(int n) {
  std::vector<HostValue> elems;
  for (int i = 0; i < n; ++i) elems.push_back(testing::Str("node-location-" + std::to_string(i)));
  std::mt19937 rng(42);
  std::shuffle(elems.begin(), elems.end(), rng);
  HostType list = HostType::List(HostType::String());
  return EncodeMsgpack(HostValue::List(HostType::String(), std::move(elems)), list).value();
}

void BM_StringSet_Typed(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string bytes = StringArrayBytes(n);
  TypedRoundTrip(state, bytes, HostType::Set(HostType::String()), n);
}
BENCHMARK(BM_StringSet_Typed)->Arg(1000)->Arg(10000);

// The same strings as a list: the set's cost without sorting and
// deduplicating.
void BM_StringList_Typed(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string bytes = StringArrayBytes(n);
  TypedRoundTrip(state, bytes, HostType::List(HostType::String()), n);
}
BENCHMARK(BM_StringList_Typed)->Arg(1000)->Arg(10000);

void BM_StringSet_Generic(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  GenericRoundTrip(state, StringArrayBytes(n), n);
}
BENCHMARK(BM_StringSet_Generic)->Arg(1000)->Arg(10000);

// An object {"name": string, "tags": map(number)} whose map holds n entries.
HostType MapObjectType() {
  return HostType::Object(
      {{"name", HostType::String()}, {"tags", HostType::Map(HostType::Number())}});
}

std::string MapObjectBytes(int n) {
  std::vector<HostValue::MapEntry> entries;
  for (int i = 0; i < n; ++i) entries.emplace_back("key-" + std::to_string(i), HostValue::Int(i * 7));
  HostValue v = HostValue::Object(
      MapObjectType(), {testing::Str("holder"), HostValue::Map(HostType::Number(), std::move(entries))});
  return EncodeMsgpack(v, MapObjectType()).value();
}

void BM_MapObject_Typed(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TypedRoundTrip(state, MapObjectBytes(n), MapObjectType(), n);
}
BENCHMARK(BM_MapObject_Typed)->Arg(100)->Arg(1000);

void BM_MapObject_Generic(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  GenericRoundTrip(state, MapObjectBytes(n), n);
}
BENCHMARK(BM_MapObject_Generic)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace plugin

BENCHMARK_MAIN();
