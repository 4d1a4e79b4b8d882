// Coroutine tasks on the runtime. Include only from .cpp files: it brings Asio.
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "shell/core/app_handle.hpp"
#include "shell/core/runtime.hpp"

namespace shell {

template <class T>
using Task = asio::awaitable<T>;

// The runtime's queue; only for tasks running on it, so never after shutdown.
asio::io_context& io_context(Runtime& runtime);

// Posts to the runtime's queue from any thread; false (and `work` dropped)
// once the runtime has shut down.
bool post_to_runtime(Runtime::Impl& runtime, std::move_only_function<void()> work);

// A suspended task's completion handler kept outside the queue, shared by
// the copies of the work that will post it. Whoever posts moves the handler
// out; the queue is held until the shell is gone, since dropping a handler
// that was never posted unwinds its task through the queue.
template <class Handler>
std::shared_ptr<Handler> parked(const Runtime& runtime, Handler handler) {
  return std::shared_ptr<Handler>(new Handler(std::move(handler)),
                                  [hold = runtime.hold_queue()](Handler* gone) { delete gone; });
}

// Starts a task, detached: nobody waits for it.
void spawn(const AppHandle& app, Task<void> task);

// The text of a blocking body that ended by an exception.
std::string failed_task_text(const std::string& task, const std::exception_ptr& failure);

// g++ 12 destroys a lambda or braced temporary of a co_await expression
// twice, so the two functions below take their callable by lvalue reference:
// name it first, then `co_await blocking(app, "task", body)`.

// Runs `body` on the blocking pool and resumes with its result, or with the
// failed-task text when it threw. The body is moved from.
template <class F, class R = std::invoke_result_t<F&>>
Task<std::expected<R, std::string>> blocking(const AppHandle& app, std::string task, F& body) {
  struct Job {
    Job(std::string task, F body) : task(std::move(task)), body(std::move(body)) {}
    std::string task;
    F body;
  };
  auto job = std::make_shared<Job>(std::move(task), std::move(body));
  Runtime* runtime = &app.runtime();
  // Named, not a temporary: g++ 12 destroys a temporary lambda of a co_await
  // expression twice.
  auto start = [runtime, job](auto handler) {
    // The pool's work and the completion handler share the job by pointer:
    // the handler is move-only and the body may be too.
    auto done = parked(*runtime, std::move(handler));
    runtime->submit_blocking([internals = runtime->keepalive(), job, done] {
      std::expected<R, std::string> result = std::unexpected(std::string());
      try {
        if constexpr (std::is_void_v<R>) {
          job->body();
          result = {};
        } else {
          result = job->body();
        }
      } catch (...) {
        result = std::unexpected(failed_task_text(job->task, std::current_exception()));
      }
      post_to_runtime(*internals,
                      [handler = std::move(*done), result = std::move(result)]() mutable {
                        std::move(handler)(std::move(result));
                      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::expected<R, std::string>)>(std::move(start),
                                                                               asio::use_awaitable);
}

// A timer of the runtime's clock.
Task<void> sleep_for(const AppHandle& app, std::chrono::milliseconds duration);

// Waits on a callback-style operation: `start` receives a function to call
// once with the result, from any thread. `start` is moved from.
template <class R, class Start>
Task<R> wait_for_callback(const AppHandle& app, Start& start) {
  auto starter = std::make_shared<Start>(std::move(start));
  Runtime* runtime = &app.runtime();
  auto begin = [runtime, starter](auto handler) {
    auto done = parked(*runtime, std::move(handler));
    (*starter)([internals = runtime->keepalive(), done](R value) {
      post_to_runtime(*internals, [handler = std::move(*done), value = std::move(value)]() mutable {
        std::move(handler)(std::move(value));
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      std::move(begin), asio::use_awaitable);
}

}  // namespace shell
