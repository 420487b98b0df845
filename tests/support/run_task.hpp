/*
 * Lets a plain test function wait for a coroutine. run_task spawns it on the caller's io_context
 * and runs that context on the calling thread until the completion handler sets done, then returns
 * the value or rethrows the exception.
 */
#pragma once
// Runs a coroutine to completion on a private io_context, bounded in time.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "util/async.hpp"

namespace vh::test {

template <class T>
T run_task(boost::asio::io_context& io, Task<T> task,
           std::chrono::seconds limit = std::chrono::seconds(20)) {
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
    // void cannot be stored, so a bool takes its place; the optional spares T a default
    // constructor.
    std::optional<Stored> out;
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(
        io,
        [&]() -> Task<void> {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                out.emplace(true);
            } else {
                out.emplace(co_await std::move(task));
            }
        },
        [&](std::exception_ptr e) {
            error = e;
            done = true;
        });
    // A context that has run out of work stays stopped, and run_for would return at once without
    // this.
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done) {
        // Checked between slices of about 10 ms.
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("task timed out");
        io.run_for(std::chrono::milliseconds(10));
        io.restart();
    }
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace vh::test
