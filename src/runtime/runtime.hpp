// The asynchronous run time: tasks, time, channels, one-shots, watches and semaphores.
//
// Every task of the program runs on a Runtime. A task is a Boost.Asio coroutine
// (`Task<T>`); it is started with Runtime::spawn and awaits the primitives below.
//
//   runtime::Runtime rt;                                   // 4 worker threads
//   auto [tx, rx] = runtime::channel<int>(16);
//   auto h = rt.spawn(consume(std::move(rx)));             // Task<void> consume(Receiver<int>)
//   tx.try_send(1);                                        // from any thread, never blocks
//   auto r = co_await runtime::timeout(5s, rx.recv());     // inside a task
//
// Rules that hold for every wait in these headers (recv, send, wait, changed, join, acquire,
// sleep, spawn_blocking):
//  - It must be awaited by a task running on a Runtime (one started by spawn / block_on, or
//    spawned with co_spawn on Runtime::executor()).
//  - It is cancellable: TaskHandle::abort() and timeout() end it by throwing
//    boost::system::system_error with boost::asio::error::operation_aborted, which unwinds the
//    coroutine (RAII runs). A cancelled wait leaves the primitive as if it had never been
//    called: a cancelled recv loses no item, a cancelled acquire holds no permit, a wake-up
//    that raced with the cancellation is passed on to the next waiter.
//  - Once a task is aborted, every later wait in it throws at once.
//
// g++ 12 destroys a lambda temporary that appears inside a co_await expression twice (a
// compiler bug; plain temporaries are fine). When the lambda captures anything with a
// destructor (a string, a shared_ptr, a moved-in callable), bind it to a local first:
//   auto job = [path = std::move(path)] { return read_file(path); };   // not inside co_await
//   auto text = co_await rt.spawn_blocking(std::move(job));
//
// Blocking calls (block_on, TaskHandle::wait, recv_blocking) are for threads that are not
// run-time threads (main, tests, device callbacks); they throw std::logic_error when called
// on a run-time thread, where they could never be woken.
#pragma once

#include "runtime/channel.hpp"    // channel, Sender, Receiver
#include "runtime/oneshot.hpp"    // oneshot, signal
#include "runtime/semaphore.hpp"  // Semaphore, Permit
#include "runtime/task.hpp"       // Task, Runtime, TaskHandle, IoGuard
#include "runtime/time.hpp"       // now, sleep_for, sleep_until, timeout
#include "runtime/watch.hpp"      // watch, WatchSender, WatchReceiver
