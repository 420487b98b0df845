#pragma once
// The event loops the service runs on: one main loop and one worker loop per
// core, each run by exactly one thread.
//
// The main loop holds what is shared and slow to change: signals, the
// listeners' accept loops, the upstream sessions and the poller. Every
// accepted connection is placed on one worker loop for its whole life, so a
// request is read, answered and written by one thread without handing work
// to another; the workers read the shared state through its own locks and
// immutable snapshots, and only a lookup that has to ask an upstream server
// crosses over to the main loop.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "util/async.hpp"

namespace vh::runtime {

// The CPUs this process may run on (its affinity mask), in ascending order;
// empty when the system does not say.
std::vector<int> allowed_cpus();

class Loops {
  public:
    // `workers` worker loops (at least one). Their threads are not bound to
    // CPUs: bound, a worker whose CPU another program keeps busy cannot use
    // an idle one, and in measurements binding did not shorten the slowest
    // answers.
    explicit Loops(std::size_t workers);
    ~Loops();
    Loops(const Loops&) = delete;
    Loops& operator=(const Loops&) = delete;

    asio::io_context& main() { return main_; }
    Executor main_executor() { return main_.get_executor(); }
    std::size_t workers() const { return workers_.size(); }

    // The loop for the next accepted connection, in turn; thread-safe.
    Executor next_worker();

    // Runs every worker loop on a thread of its own and the main loop on the
    // calling thread; returns once the main loop has stopped and every
    // worker thread has ended.
    void run();

    // Stops every loop; thread-safe. Handlers not yet run stay queued and
    // are destroyed with the loops.
    void stop();

  private:
    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
    // A loop whose pending handlers can be destroyed before the loop itself.
    struct Loop : asio::io_context {
        Loop() : asio::io_context(1) {}
        using asio::io_context::shutdown;
    };
    struct Worker {
        Loop io;
        std::optional<WorkGuard> keep_running;  // a worker without connections waits
    };
    Loop main_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace vh::runtime
