#pragma once
// The log file output: lines are formatted on the raising thread and handed
// through a bounded queue to one writer thread, which appends them to
// `dir/base.YYYY-MM-DD` (UTC date of each line). The queue is bounded in
// lines and in bytes; a full queue drops the new line instead of making the
// caller wait, so a stalled file (a hung share, a frozen disk) costs lines,
// never unbounded memory or a blocked caller. The file is written with
// plain write(2) on a descriptor of its own, never through stdio: a writer
// stalled in a write leaves no buffered bytes that the process's exit would
// try to flush (and wait for) again.
#include <spdlog/sinks/sink.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util/result.hpp"

namespace vh::log {

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

// "volthaven.log" and 2026-12-14 -> "volthaven.log.2026-12-14".
std::string daily_file_name(const std::string& base, std::chrono::sys_days day);

// Lines accepted but not yet written, in the queue or in the writer's hands.
inline constexpr std::size_t kDefaultQueueLines = 128000;
// Their text plus a little bookkeeping per line.
inline constexpr std::size_t kDefaultQueueBytes = 32 * 1024 * 1024;

struct DailyFileOptions {
    std::size_t capacity = kDefaultQueueLines;
    std::size_t capacity_bytes = kDefaultQueueBytes;
    // Picks the day of the first file; later files follow the lines' own
    // timestamps.
    SystemClock clock = [] { return std::chrono::system_clock::now(); };
    // Runs on the writer thread each time it wakes, before it takes lines
    // out of the queue. Lets tests hold the writer still.
    std::function<void()> on_wake;
};

class DailyFileSink final : public spdlog::sinks::sink {
  public:
    // Creates `dir` (with parents) and opens today's file for appending.
    // The error names the path and the cause.
    static Result<std::shared_ptr<DailyFileSink>> open(std::filesystem::path dir, std::string base,
                                                       DailyFileOptions options = {});
    ~DailyFileSink() override;

    DailyFileSink(const DailyFileSink&) = delete;
    DailyFileSink& operator=(const DailyFileSink&) = delete;

    void log(const spdlog::details::log_msg& msg) override;
    // Returns once every line queued before the call is written and flushed.
    // Other threads may keep logging meanwhile.
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

    // Writes what is queued, closes the file and ends the writer thread.
    // Lines logged afterwards are discarded. Idempotent.
    void stop();
    // stop(), waiting at most `limit` for the writer. False when it has not
    // finished by then (the file has stalled): it is left running, the file
    // open, and the sink must then be kept alive until the process ends.
    bool stop_within(std::chrono::milliseconds limit);

    std::uint64_t dropped() const;
    // Lines accepted and not yet written.
    std::uint64_t unwritten() const;
    std::filesystem::path current_path() const;

  private:
    struct Line {
        std::string text;
        std::chrono::sys_days day;
    };

    DailyFileSink(std::filesystem::path dir, std::string base, DailyFileOptions options, int fd,
                  std::chrono::sys_days day);
    void run();
    // Whether a line of `bytes` fits now; mu_ held.
    bool has_room(std::size_t bytes) const;
    // Appends the batch's lines to the file of their day.
    void write_batch(const std::deque<Line>& batch);
    void switch_to(std::chrono::sys_days day);

    const std::filesystem::path dir_;
    const std::string base_;
    const std::size_t capacity_;
    const std::size_t capacity_bytes_;
    const std::function<void()> on_wake_;

    std::mutex format_mu_;
    std::unique_ptr<spdlog::formatter> formatter_;

    mutable std::mutex mu_;  // guards everything below up to the thread
    std::condition_variable wake_;
    std::condition_variable written_cv_;
    std::deque<Line> queue_;
    std::uint64_t queued_ = 0;   // lines ever accepted
    std::uint64_t written_ = 0;  // lines the writer has finished with
    std::uint64_t dropped_ = 0;
    std::size_t unwritten_bytes_ = 0;  // of the lines accepted and not yet written
    bool stopping_ = false;
    bool writer_done_ = false;
    std::filesystem::path path_;  // the file being written

    // Touched by the writer thread only (and by open/stop around it).
    int fd_;
    std::chrono::sys_days day_;
    std::chrono::sys_days failed_day_{};

    std::mutex stop_mu_;
    std::thread writer_;
};

}  // namespace vh::log
