// The worker loops: each runs on its own thread; connections are dealt to
// the workers in turn.
#include "runtime/loops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace vh;

namespace {

// What one task saw of the thread it ran on.
struct Seen {
    std::thread::id thread;
    std::vector<int> cpus;  // the thread's affinity mask
};

// The process's CPUs as the kernel lists them in /proc ("0-3,6").
std::vector<int> cpus_from_proc() {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::vector<int> cpus;
    while (std::getline(status, line)) {
        if (!line.starts_with("Cpus_allowed_list:")) continue;
        std::istringstream ranges(line.substr(line.find(':') + 1));
        std::string range;
        while (std::getline(ranges, range, ',')) {
            int lo = 0, hi = 0;
            const char dash = '-';
            std::istringstream r(range);
            r >> lo;
            hi = lo;
            if (r.peek() == dash) r.ignore() >> hi;
            for (int c = lo; c <= hi; ++c) cpus.push_back(c);
        }
    }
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
                seen.push_back({std::this_thread::get_id(), runtime::allowed_cpus()});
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
    EXPECT_EQ(cpus, cpus_from_proc());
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
