#pragma once
// Shared aliases for the coroutine runtime.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>

namespace vh {
namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;
// Chooses the executor an accepted connection runs on for its whole life.
using ExecutorPicker = std::function<Executor()>;
}  // namespace vh
