// The worker loops: each runs on its own thread and, when given CPUs, only on
// its CPU; connections are dealt to the workers in turn.
#include "runtime/loops.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace vh;

namespace {

// What one task saw of the thread it ran on.
struct Seen {
    std::thread::id thread;
    std::vector<int> cpus;  // the thread's affinity mask
};

std::vector<int> thread_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

// Runs one task on each of the next `rounds` workers, then stops the loops.
std::vector<Seen> visit_workers(runtime::Loops& loops, std::size_t rounds) {
    std::mutex m;
    std::vector<Seen> seen;
    // The main loop has nothing else to do: keep it running until stop().
    auto busy = boost::asio::make_work_guard(loops.main());
    boost::asio::post(loops.main(), [&] {
        for (std::size_t i = 0; i < rounds; ++i) {
            boost::asio::post(loops.next_worker(), [&] {
                std::lock_guard lk(m);
                seen.push_back({std::this_thread::get_id(), thread_cpus()});
                if (seen.size() == rounds) loops.stop();
            });
        }
    });
    loops.run();
    return seen;
}

}  // namespace

TEST(Loops, AllowedCpusAreThoseOfTheProcess) {
    const auto cpus = runtime::allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    EXPECT_EQ(cpus, thread_cpus());
}

TEST(Loops, PinnedWorkersRunOnlyOnTheirCpu) {
    const auto cpus = runtime::allowed_cpus();
    runtime::Loops loops(cpus.size(), cpus);
    const auto seen = visit_workers(loops, 2 * cpus.size());
    ASSERT_EQ(seen.size(), 2 * cpus.size());
    std::set<std::thread::id> threads;
    std::set<int> used;
    for (const auto& s : seen) {
        threads.insert(s.thread);
        ASSERT_EQ(s.cpus.size(), 1u);
        used.insert(s.cpus.front());
    }
    // Dealt in turn: every worker got tasks, each on a thread and CPU of its own.
    EXPECT_EQ(threads.size(), cpus.size());
    EXPECT_EQ(used, std::set<int>(cpus.begin(), cpus.end()));
}

TEST(Loops, WithoutCpusWorkersMayRunAnywhere) {
    const auto cpus = runtime::allowed_cpus();
    runtime::Loops loops(2);
    for (const auto& s : visit_workers(loops, 4)) EXPECT_EQ(s.cpus, cpus);
}
