// The worker loops: each runs on its own thread; connections are dealt to
// the workers in turn.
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

// Dealt in turn: every worker gets tasks, each worker on a thread of its own,
// free to run on any CPU the process may use.
TEST(Loops, WorkersTakeTasksInTurnOnThreadsOfTheirOwn) {
    const auto cpus = runtime::allowed_cpus();
    runtime::Loops loops(2);
    const auto seen = visit_workers(loops, 4);
    ASSERT_EQ(seen.size(), 4u);
    std::set<std::thread::id> threads;
    for (const auto& s : seen) {
        threads.insert(s.thread);
        EXPECT_EQ(s.cpus, cpus);
    }
    EXPECT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}
