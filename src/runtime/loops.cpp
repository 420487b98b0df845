#include "runtime/loops.hpp"

#include <sched.h>

#include <thread>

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

Loops::Loops(std::size_t workers) {
    if (workers == 0) workers = 1;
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
    for (auto& w : workers_) threads.emplace_back([&io = w->io] { io.run(); });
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
