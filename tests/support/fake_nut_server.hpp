/*
 * Listens on a port picked by the system, with one accepting thread that starts a serving thread
 * for each connection. A serving thread cuts the byte stream into lines, records them, and takes
 * its Reply from script or, where none is set, from answer. The mutex m_ covers the recorded
 * lines, the open descriptors and the thread list; devices and script are read without it. stop
 * shuts the sockets and joins the threads, and the destructor calls it.
 */
#pragma once
// A scripted NUT server for tests: blocking sockets, one thread per
// connection, 127.0.0.1 only. By default it answers LIST UPS / LIST VAR /
// USERNAME / PASSWORD from `devices`; a test can replace `script` to stall,
// close, send garbage or inject lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vh::test {

class FakeNutServer {
  public:
    using Vars = std::map<std::string, std::string>;
    // An empty text sends nothing, so a default Reply leaves the request unanswered with the
    // connection open.
    struct Reply {
        std::string text;          // sent as is (include the line feeds)
        bool close_after = false;  // close the connection after sending
        bool stall = false;        // send text, then never answer again on this connection
    };
    // conn: 0-based connection number; line: the request without its line feed.
    using Script = std::function<Reply(int conn, const std::string& line)>;

    std::map<std::string, Vars> devices;  // set before clients connect
    // Runs on the serving threads, for several connections at once, so state it shares needs its
    // own lock.
    Script script;

    FakeNutServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 asks the system for a free port, so tests can run side by side; getsockname then
        // tells which one it was.
        a.sin_port = 0;
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started in the constructor body, when the members declared after acceptor_ exist too,
        // since the new thread uses them.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~FakeNutServer() { stop(); }

    std::uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }

    std::vector<std::string> received() {
        std::lock_guard lk(m_);
        return received_;
    }
    int count(const std::string& line) {
        std::lock_guard lk(m_);
        int n = 0;
        for (auto& l : received_) n += l == line;
        return n;
    }
    // Closes every open client connection (as a server dropping idle clients).
    void close_clients() {
        std::lock_guard lk(m_);
        // shutdown wakes a recv that is waiting in serve, and serve then closes the descriptor
        // itself.
        for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    void stop() {
        // Only the first call goes on; the destructor's call after an explicit stop returns here.
        if (stopped_.exchange(true)) return;
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        close_clients();
        // Joined before the list is taken, because the acceptor is what adds threads to it.
        if (acceptor_.joinable()) acceptor_.join();
        // Joined outside the lock: serve takes m_ on its way out, so a join that held it would
        // never return.
        std::vector<std::thread> ts;
        {
            std::lock_guard lk(m_);
            ts.swap(threads_);
        }
        for (auto& t : ts) t.join();
    }

    // The default answers, usable from a custom script as a fallback.
    Reply answer(const std::string& line) {
        // rfind with position 0 is a prefix test, so any name or password is accepted.
        if (line.rfind("USERNAME", 0) == 0 || line.rfind("PASSWORD", 0) == 0) return {"OK\n"};
        if (line == "LIST UPS") {
            std::string r = "BEGIN LIST UPS\n";
            for (auto& [name, vars] : devices) r += "UPS " + name + " \"Fake unit\"\n";
            return {r + "END LIST UPS\n"};
        }
        if (line.rfind("LIST VAR ", 0) == 0) {
            // "LIST VAR " is 9 characters; the rest of the line is the key into devices.
            std::string ups = line.substr(9);
            auto it = devices.find(ups);
            if (it == devices.end()) return {"ERR UNKNOWN-UPS\n"};
            std::string r = "BEGIN LIST VAR " + ups + "\n";
            for (auto& [k, v] : it->second)
                r += "VAR " + ups + " " + k + " \"" + escape(v) + "\"\n";
            return {r + "END LIST VAR " + ups + "\n"};
        }
        return {"ERR UNKNOWN-COMMAND\n"};
    }

    static std::string escape(const std::string& v) {
        std::string o;
        for (char c : v) {
            if (c == '"' || c == '\\') o += '\\';
            o += c;
        }
        return o;
    }

  private:
    void accept_loop() {
        for (int n = 0;; ++n) {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            if (stopped_) {
                ::close(fd);
                return;
            }
            connections_++;
            std::lock_guard lk(m_);
            // Listed before its thread starts, so that the erase at the end of serve finds it.
            client_fds_.push_back(fd);
            threads_.emplace_back([this, fd, n] { serve(fd, n); });
        }
    }

    void serve(int fd, int conn) {
        std::string buf;
        char chunk[4096];
        bool stalled = false;
        // Uses up complete lines in buf before reading again, so requests that arrive together are
        // answered in order and one split over several reads is joined.
        for (;;) {
            auto nl = buf.find('\n');
            if (nl == std::string::npos) {
                ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                buf.append(chunk, static_cast<size_t>(n));
                continue;
            }
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            {
                // Recorded before the reply goes out, so a test that has seen the reply finds the
                // line in received.
                std::lock_guard lk(m_);
                received_.push_back(line);
            }
            // A stalled connection still reads and records requests.
            if (stalled) continue;
            Reply r = script ? script(conn, line) : answer(line);
            if (!r.text.empty()) send_all(fd, r.text);
            if (r.close_after) break;
            if (r.stall) stalled = true;
        }
        ::shutdown(fd, SHUT_RDWR);
        // Erasing and closing under one lock keeps close_clients from shutting down a descriptor
        // number that has been reused.
        std::lock_guard lk(m_);
        std::erase(client_fds_, fd);
        ::close(fd);
    }

    static void send_all(int fd, const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end
            // the test program. send may take only part of the data, hence the offset.
            ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopped_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::mutex m_;
    std::vector<std::thread> threads_;
    std::vector<int> client_fds_;
    std::vector<std::string> received_;
};

}  // namespace vh::test
