// Send/receive pairs per second through a runtime::Channel, producer and consumer on
// different threads.
//   cmake --build build --target bench_channel && build/bench_channel
#include "runtime/runtime.hpp"

#include <benchmark/benchmark.h>

#include <thread>

namespace {

using namespace quillo::runtime;

Task<std::int64_t> drain(Receiver<int> rx) {
  std::int64_t received = 0;
  while (co_await rx.recv()) ++received;
  co_return received;
}

Task<void> produce(Sender<int> tx, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) co_await tx.send(static_cast<int>(i));
}

// A device-callback style producer thread (try_send, spinning when full) feeding a task.
void BM_TrySendFromThreadToTask(benchmark::State& state) {
  Runtime rt{Runtime::Options{.threads = 2}};
  const auto capacity = static_cast<std::size_t>(state.range(0));
  std::int64_t items = 0;
  for (auto _ : state) {
    auto [tx, rx] = channel<int>(capacity);
    auto consumer = rt.spawn(drain(std::move(rx)));
    constexpr std::int64_t batch = 100'000;
    std::thread producer([tx = std::move(tx)]() mutable {
      for (std::int64_t i = 0; i < batch; ++i) {
        while (!tx.try_send(static_cast<int>(i))) std::this_thread::yield();
      }
    });
    producer.join();
    benchmark::DoNotOptimize(consumer.wait());
    items += batch;
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_TrySendFromThreadToTask)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// Producer task and consumer task on a two-worker pool, both awaiting.
void BM_SendRecvBetweenTasks(benchmark::State& state) {
  Runtime rt{Runtime::Options{.threads = 2}};
  const auto capacity = static_cast<std::size_t>(state.range(0));
  std::int64_t items = 0;
  for (auto _ : state) {
    auto [tx, rx] = channel<int>(capacity);
    auto consumer = rt.spawn(drain(std::move(rx)));
    constexpr std::int64_t batch = 100'000;
    rt.spawn(produce(std::move(tx), batch)).wait();
    benchmark::DoNotOptimize(consumer.wait());
    items += batch;
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_SendRecvBetweenTasks)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
