// The ordered JSON reader on wide objects: the time per key must stay flat as the object grows
// (1,000, 8,000 and 64,000 keys), and the bridge's own message reader with it.
#include <benchmark/benchmark.h>

#include <string>

#include "json/json.hpp"
#include "platform/headless/page_server.hpp"

namespace {

// {"k0":0,"k1":1,...}, as a page could send it.
std::string wide_object(std::size_t keys) {
  std::string text = "{";
  for (std::size_t i = 0; i < keys; ++i) {
    if (i) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

void BM_ParseOrderedWideObject(benchmark::State& state) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  const std::string text = wide_object(keys);
  for (auto _ : state) benchmark::DoNotOptimize(quillo::json::parse_strict_ordered(text));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys));
}
BENCHMARK(BM_ParseOrderedWideObject)->Arg(1000)->Arg(8000)->Arg(64000)->Unit(benchmark::kMillisecond);

// The sorted reader on the same objects, for comparison: a tree of names, n log n.
void BM_ParseSortedWideObject(benchmark::State& state) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  const std::string text = wide_object(keys);
  for (auto _ : state) benchmark::DoNotOptimize(quillo::json::parse_strict(text));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys));
}
BENCHMARK(BM_ParseSortedWideObject)->Arg(1000)->Arg(8000)->Arg(64000)->Unit(benchmark::kMillisecond);

void BM_BridgeMessageWithWideArguments(benchmark::State& state) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  const std::string text =
      R"({"id":1,"kind":"invoke","command":"save_activity_history","args":)" + wide_object(keys) + "}";
  for (auto _ : state) benchmark::DoNotOptimize(quillo::platform::headless::parse_bridge_message(text));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys));
}
BENCHMARK(BM_BridgeMessageWithWideArguments)->Arg(1000)->Arg(8000)->Arg(64000)->Unit(benchmark::kMillisecond);

}  // namespace
