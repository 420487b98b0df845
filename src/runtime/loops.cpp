#include "runtime/loops.hpp"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "logging/logging.hpp"

namespace vh::runtime {

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

namespace {
// Binds the calling thread to `cpu`; a failure leaves it free to move, which
// costs only speed.
void pin_this_thread(std::size_t worker, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof(set), &set) != 0) {
        const int err = errno;
        log::app().warn("Worker loop {} not bound to CPU {}: {}", worker, cpu,
                        std::strerror(err));
    }
}
}  // namespace

Loops::Loops(std::size_t workers, std::vector<int> cpus) {
    if (workers == 0) workers = 1;
    if (cpus.size() == workers) cpus_ = std::move(cpus);
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        auto w = std::make_unique<Worker>();
        w->keep_running.emplace(w->io.get_executor());
        workers_.push_back(std::move(w));
    }
}

Loops::~Loops() {
    // Tasks left suspended hold sockets and timers of more than one loop (a
    // connection waiting for an upstream lookup on the main loop, the state
    // held by a connection): every loop destroys its pending tasks first,
    // while all loops still exist, and only then are the loops destroyed.
    for (auto& w : workers_) w->keep_running.reset();
    for (auto& w : workers_) w->io.shutdown();
    main_.shutdown();
}

Executor Loops::next_worker() {
    const auto i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
    return workers_[i]->io.get_executor();
}

void Loops::run() {
    std::vector<std::thread> threads;
    threads.reserve(workers_.size());
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        threads.emplace_back([this, i] {
            if (!cpus_.empty()) pin_this_thread(i, cpus_[i]);
            workers_[i]->io.run();
        });
    }
    main_.run();
    // The main loop ends on stop(); make sure the workers end too, also when
    // the main loop ran out of work by itself.
    stop();
    for (auto& t : threads) t.join();
}

void Loops::stop() {
    main_.stop();
    for (auto& w : workers_) w->io.stop();
}

}  // namespace vh::runtime
