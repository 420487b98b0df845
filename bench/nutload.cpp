// nutload: a closed-loop load generator for the NUT line protocol.
//
//   nutload --port N [--host 127.0.0.1] [--connections C] [--duration S]
//           [--warmup S] [--quickack] [--reconnect] --cmd "GET VAR ups1 battery.charge" [--cmd ...]
//
// Each connection has its own thread. One round is: send every --cmd line in
// order, each time reading the whole reply (one line, or from "BEGIN LIST ..."
// through "END LIST ...") before sending the next; then the next round. Rounds
// that start during the warm-up are not counted. The run ends at the deadline.
// Prints one line:
//   rounds=... seconds=... rps=... p50_us=... p90_us=... p99_us=... errors=...
// where rps counts whole rounds per second over all connections and the
// percentiles are round latencies. A reply starting with "ERR" counts as an
// error (the round still completes). Loopback only: --host must be 127.0.0.1.
//
// --reconnect opens a fresh connection for every round (connect time counts,
// the socket is reset on close so no TIME_WAIT piles up).
// --quickack re-arms TCP_QUICKACK after every receive, as a client must to
// avoid the delayed-ACK stall on servers that write a list reply line by line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    int connections = 1;
    double duration = 5.0;
    double warmup = 0.5;
    bool quickack = false;
    bool reconnect = false;
    std::vector<std::string> cmds;
};

struct Worker {
    std::vector<std::uint32_t> latencies_ns;
    std::uint64_t rounds = 0;
    std::uint64_t errors = 0;
    std::string failure;  // set when the connection broke
};

[[noreturn]] void usage(const char* msg) {
    std::fprintf(stderr, "nutload: %s\n", msg);
    std::fprintf(stderr,
                 "usage: nutload --port N [--host 127.0.0.1] [--connections C] "
                 "[--duration S] [--warmup S] [--quickack] --cmd LINE [--cmd LINE...]\n");
    std::exit(2);
}

class Conn {
  public:
    Conn(const Options& o) : quickack_(o.quickack) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(o.port));
        ::inet_pton(AF_INET, o.host.c_str(), &a.sin_addr);
        timeval tv{5, 0};  // a stuck server must not hang the benchmark
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        buf_.resize(64 * 1024);
    }
    ~Conn() {
        if (fd_ < 0) return;
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    bool send_line(const std::string& line) {
        std::size_t off = 0;
        while (off < line.size()) {
            ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads one line (without the '\n'); false on end of stream or error.
    bool read_line(std::string_view& out) {
        for (;;) {
            auto* start = buf_.data() + head_;
            auto* nl = static_cast<char*>(std::memchr(start, '\n', tail_ - head_));
            if (nl) {
                out = std::string_view(start, static_cast<std::size_t>(nl - start));
                head_ = static_cast<std::size_t>(nl - buf_.data()) + 1;
                return true;
            }
            if (head_ > 0) {
                std::memmove(buf_.data(), start, tail_ - head_);
                tail_ -= head_;
                head_ = 0;
            }
            if (tail_ == buf_.size()) buf_.resize(buf_.size() * 2);
            ssize_t n = ::recv(fd_, buf_.data() + tail_, buf_.size() - tail_, 0);
            if (n <= 0) return false;
            tail_ += static_cast<std::size_t>(n);
            if (quickack_) {
                int one = 1;
                ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            }
        }
    }

    // One whole reply; returns 0 ok, 1 ERR reply, -1 broken connection.
    int read_reply() {
        std::string_view line;
        if (!read_line(line)) return -1;
        if (line.starts_with("ERR")) return 1;
        if (!line.starts_with("BEGIN LIST ")) return 0;
        for (;;) {
            if (!read_line(line)) return -1;
            if (line.starts_with("END LIST ")) return 0;
        }
    }

  private:
    int fd_ = -1;
    bool quickack_;
    std::vector<char> buf_;
    std::size_t head_ = 0, tail_ = 0;
};

void run_worker(const Options& o, Clock::time_point count_from, Clock::time_point until,
                std::atomic<int>& ready, Worker& w) {
    std::unique_ptr<Conn> conn;
    if (!o.reconnect) conn = std::make_unique<Conn>(o);
    ready.fetch_add(1);
    std::vector<std::string> lines;
    for (const auto& cmd : o.cmds) lines.push_back(cmd + "\n");
    w.latencies_ns.reserve(1 << 20);
    for (;;) {
        const auto t0 = Clock::now();
        if (t0 >= until) break;
        if (o.reconnect) conn = std::make_unique<Conn>(o);
        if (!conn->ok()) {
            w.failure = "connect failed";
            return;
        }
        Conn& c = *conn;
        bool err = false;
        for (const auto& l : lines) {
            if (!c.send_line(l)) {
                w.failure = "send failed";
                return;
            }
            const int r = c.read_reply();
            if (r < 0) {
                w.failure = "connection closed or timed out";
                return;
            }
            err = err || r > 0;
        }
        const auto t1 = Clock::now();
        if (t0 < count_from || t1 > until) continue;
        ++w.rounds;
        if (err) ++w.errors;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
        w.latencies_ns.push_back(static_cast<std::uint32_t>(std::min<long long>(ns, UINT32_MAX)));
    }
}

double percentile_us(const std::vector<std::uint32_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    auto idx = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(idx, sorted.size() - 1)] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage("missing value");
            return argv[++i];
        };
        if (a == "--host")
            o.host = value();
        else if (a == "--port")
            o.port = std::atoi(value());
        else if (a == "--connections" || a == "-c")
            o.connections = std::atoi(value());
        else if (a == "--duration" || a == "-d")
            o.duration = std::atof(value());
        else if (a == "--warmup")
            o.warmup = std::atof(value());
        else if (a == "--quickack")
            o.quickack = true;
        else if (a == "--reconnect")
            o.reconnect = true;
        else if (a == "--cmd")
            o.cmds.emplace_back(value());
        else
            usage("unknown option");
    }
    if (o.port <= 0 || o.port > 65535) usage("--port is required");
    if (o.host != "127.0.0.1") usage("loopback only: --host must be 127.0.0.1");
    if (o.cmds.empty()) usage("at least one --cmd is required");
    if (o.connections < 1 || o.connections > 1024) usage("--connections must be 1..1024");
    if (o.duration <= 0 || o.duration > 600) usage("--duration must be in (0, 600]");

    std::vector<Worker> workers(static_cast<std::size_t>(o.connections));
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    const auto start = Clock::now();
    const auto count_from = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(o.warmup));
    const auto until = count_from + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(o.duration));
    for (auto& w : workers)
        threads.emplace_back(run_worker, std::cref(o), count_from, until, std::ref(ready),
                             std::ref(w));
    for (auto& t : threads) t.join();

    std::vector<std::uint32_t> all;
    std::uint64_t rounds = 0, errors = 0;
    int broken = 0;
    for (auto& w : workers) {
        rounds += w.rounds;
        errors += w.errors;
        if (!w.failure.empty()) {
            ++broken;
            std::fprintf(stderr, "nutload: a connection failed: %s\n", w.failure.c_str());
        }
        all.insert(all.end(), w.latencies_ns.begin(), w.latencies_ns.end());
    }
    std::sort(all.begin(), all.end());
    std::printf(
        "rounds=%llu seconds=%.3f rps=%.1f p50_us=%.1f p90_us=%.1f p99_us=%.1f errors=%llu\n",
        static_cast<unsigned long long>(rounds), o.duration,
        static_cast<double>(rounds) / o.duration, percentile_us(all, 0.50),
        percentile_us(all, 0.90), percentile_us(all, 0.99),
        static_cast<unsigned long long>(errors));
    return broken > 0 || rounds == 0 ? 1 : 0;
}
