/*
 * Lines pass from log() through a queue guarded by mu_ to run(), which swaps the whole queue out
 * and writes it with no lock held, so a slow file does not block callers. The counters queued_ and
 * written_ drive both the capacity check and flush(). After open() the descriptor and its day
 * belong to the writer thread, and stop() closes the file only once that thread is joined. The
 * date change follows the lines' own timestamps, not a clock.
 */
#include "logging/daily_file_sink.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "logging/line_format.hpp"

namespace vh::log {

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::floor;
using std::chrono::sys_days;

namespace {

// What one queued line costs besides its text.
constexpr std::size_t kLineOverhead = 64;
// Lines are gathered into writes of about this size.
constexpr std::size_t kWriteChunk = 64 * 1024;

std::string errno_text(int e) {
    return std::error_code(e, std::generic_category()).message();
}

int open_for_append(const fs::path& path) {
    // O_APPEND puts each write at the current end, so a restart on the same day continues the
    // existing file. O_CLOEXEC keeps the descriptor out of programs the process executes.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Writes all of `text` unless the file fails; a failure loses this text only.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A write may take only part of the text: if 60 of 100 bytes went out, the loop goes on
        // with the last 40.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string daily_file_name(const std::string& base, sys_days day) {
    const std::chrono::year_month_day ymd{day};
    return fmt::format("{}.{:04}-{:02}-{:02}", base, static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

Result<std::shared_ptr<DailyFileSink>> DailyFileSink::open(fs::path dir, std::string base,
                                                           DailyFileOptions options) {
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) {
            return make_error(
                fmt::format("Cannot create log directory \"{}\": {}", dir.string(), ec.message()),
                ec.message());
        }
    }
    const auto day = floor<days>(options.clock());
    const auto path = dir / daily_file_name(base, day);
    const int fd = open_for_append(path);
    if (fd < 0) {
        const auto cause = errno_text(errno);
        return make_error(fmt::format("Cannot open log file \"{}\": {}", path.string(), cause),
                          cause);
    }
    return std::shared_ptr<DailyFileSink>(
        new DailyFileSink(std::move(dir), std::move(base), std::move(options), fd, day));
}

DailyFileSink::DailyFileSink(fs::path dir, std::string base, DailyFileOptions options, int fd,
                             sys_days day)
    : dir_(std::move(dir)),
      base_(std::move(base)),
      capacity_(options.capacity),
      capacity_bytes_(options.capacity_bytes),
      on_wake_(std::move(options.on_wake)),
      formatter_(make_line_formatter()),
      path_(dir_ / daily_file_name(base_, day)),
      fd_(fd),
      day_(day) {
    // Started in the body, after every member is initialised, because run() uses them at once.
    writer_ = std::thread([this] { run(); });
}

DailyFileSink::~DailyFileSink() {
    stop();
}

bool DailyFileSink::has_room(std::size_t bytes) const {
    // Lines the writer has already taken out of the queue still count until written, so a stalled
    // write uses up both bounds. With a capacity of 3, queued_ at 10 and written_ at 7, the next
    // line is refused.
    return queued_ - written_ < capacity_ && unwritten_bytes_ + bytes <= capacity_bytes_;
}

void DailyFileSink::log(const spdlog::details::log_msg& msg) {
    {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        // Checked before formatting too, so a flood costs little once full.
        if (!has_room(msg.payload.size() + kLineOverhead)) {
            ++dropped_;
            return;
        }
    }
    spdlog::memory_buf_t buf;
    {
        // The formatter has a mutex of its own, since it may be replaced or used by another thread
        // meanwhile; mu_ stays free for the writer while a line is formatted.
        std::lock_guard lk(format_mu_);
        formatter_->format(msg, buf);
    }
    Line line{std::string(buf.data(), buf.size()), floor<days>(msg.time)};
    const std::size_t cost = line.text.size() + kLineOverhead;
    {
        std::lock_guard lk(mu_);
        // Both checks are repeated because mu_ was released during formatting: the sink may have
        // stopped, other threads may have filled the queue, and the formatted line can be longer
        // than its payload.
        if (stopping_) return;
        if (!has_room(cost)) {
            ++dropped_;
            return;
        }
        queue_.push_back(std::move(line));
        ++queued_;
        unwritten_bytes_ += cost;
    }
    wake_.notify_one();
}

void DailyFileSink::flush() {
    std::unique_lock lk(mu_);
    // The target is fixed on entry, so lines queued later do not prolong the wait. writer_done_
    // releases callers once the writer has ended.
    const auto target = queued_;
    written_cv_.wait(lk, [&] { return written_ >= target || writer_done_; });
}

void DailyFileSink::set_pattern(const std::string& pattern) {
    std::lock_guard lk(format_mu_);
    formatter_ = std::make_unique<spdlog::pattern_formatter>(pattern);
}

void DailyFileSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    std::lock_guard lk(format_mu_);
    formatter_ = std::move(formatter);
}

void DailyFileSink::stop() {
    // Concurrent calls take turns here: the first joins and closes, and later ones find the thread
    // no longer joinable and fd_ at -1.
    std::lock_guard stop_lk(stop_mu_);
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool DailyFileSink::stop_within(std::chrono::milliseconds limit) {
    {
        std::unique_lock lk(mu_);
        stopping_ = true;
        wake_.notify_all();
        if (!written_cv_.wait_for(lk, limit, [&] { return writer_done_; })) return false;
    }
    stop();  // the writer has finished: joining it does not wait
    return true;
}

std::uint64_t DailyFileSink::dropped() const {
    std::lock_guard lk(mu_);
    return dropped_;
}

std::uint64_t DailyFileSink::unwritten() const {
    std::lock_guard lk(mu_);
    return queued_ - written_;
}

fs::path DailyFileSink::current_path() const {
    std::lock_guard lk(mu_);
    return path_;
}

void DailyFileSink::run() {
    std::deque<Line> batch;
    std::unique_lock lk(mu_);
    while (true) {
        wake_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;  // stopping, and everything is written
        if (on_wake_) {
            // The hook runs unlocked, so log() can go on queueing while it holds the writer.
            lk.unlock();
            on_wake_();
            lk.lock();
        }
        batch.swap(queue_);
        lk.unlock();
        write_batch(batch);
        const auto n = batch.size();
        std::size_t bytes = 0;
        for (const auto& line : batch) bytes += line.text.size() + kLineOverhead;
        batch.clear();
        lk.lock();
        // Counted after the write rather than at the swap, so flush() cannot return while its
        // lines are still in the batch. The bytes subtracted are the same costs that log() added.
        written_ += n;
        unwritten_bytes_ -= bytes;
        written_cv_.notify_all();
    }
    writer_done_ = true;
    written_cv_.notify_all();
}

void DailyFileSink::write_batch(const std::deque<Line>& batch) {
    // Consecutive lines of one day go out in one write.
    std::string chunk;
    const auto flush_chunk = [&] {
        write_all(fd_, chunk);
        chunk.clear();
    };
    for (const auto& line : batch) {
        // Never back to an older day: lines raised on different threads just
        // around midnight may reach the queue slightly out of time order.
        if (line.day > day_ && line.day != failed_day_) {
            // The lines gathered so far belong to the old file and must go out before fd_ changes.
            flush_chunk();
            switch_to(line.day);
        }
        chunk += line.text;
        if (chunk.size() >= kWriteChunk) flush_chunk();
    }
    flush_chunk();
}

void DailyFileSink::switch_to(sys_days day) {
    std::error_code ec;
    if (!dir_.empty()) fs::create_directories(dir_, ec);
    const auto path = dir_ / daily_file_name(base_, day);
    // The new file is opened before the old one is closed, so a failure leaves a descriptor to go
    // on writing to.
    const int fd = open_for_append(path);
    if (fd < 0) {
        // One notice per day: until the next date the old file is kept.
        const auto cause = errno_text(errno);
        failed_day_ = day;
        std::fprintf(stderr,
                     "volthaven: cannot open log file \"%s\": %s; still writing to \"%s\"\n",
                     path.string().c_str(), cause.c_str(), current_path().string().c_str());
        std::fflush(stderr);
        return;
    }
    ::close(fd_);
    fd_ = fd;
    day_ = day;
    // Only path_ needs the lock, as current_path() reads it from other threads; fd_ and day_ stay
    // with the writer.
    std::lock_guard lk(mu_);
    path_ = path;
}

}  // namespace vh::log
