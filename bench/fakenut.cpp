// fakenut: many fast scripted NUT servers in one process, for scale benchmarks.
//
//   fakenut --servers N --devices D[,D2,...] --port-file FILE [--prefix P]
//
// Opens N listeners on 127.0.0.1 (ports picked by the kernel, written to FILE
// one a line, in server order, once all are listening). Server i offers the
// devices P<i>u<j> for j < D_i (the last count given repeats), each with the
// variables of an on-line rack UPS. Every reply is built in advance and sent
// with one write on a TCP_NODELAY socket, so the server never stalls a client
// on delayed acknowledgements the way upsd does. One thread, epoll, runs until
// SIGTERM/SIGINT.
//
// Understood: LIST UPS, LIST VAR <ups>, GET VAR <ups> <var>, USERNAME, PASSWORD,
// LOGIN, VER, NETVER, LOGOUT; STARTTLS gets ERR FEATURE-NOT-CONFIGURED, anything
// else ERR UNKNOWN-COMMAND, an unknown UPS ERR UNKNOWN-UPS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

struct Device {
    std::string list_var;                                     // whole LIST VAR reply
    std::map<std::string, std::string, std::less<>> get_var;  // var -> whole GET VAR reply
};

struct Server {
    int listen_fd = -1;
    std::string list_ups;  // whole LIST UPS reply
    std::unordered_map<std::string, Device> devices;
};

struct Client {
    int fd;
    Server* server;
    std::string in;
    std::string out;        // unsent tail when the socket buffer was full
    bool want_out = false;  // EPOLLOUT registered
};

const std::pair<const char*, const char*> kVars[] = {
    {"device.mfr", "Eaton"},
    {"device.model", "5PX 1500"},
    {"device.serial", "G115K37012"},
    {"device.type", "ups"},
    {"ups.mfr", "Eaton"},
    {"ups.model", "5PX 1500"},
    {"ups.serial", "G115K37012"},
    {"ups.firmware", "02.14.0026"},
    {"ups.status", "OL"},
    {"ups.load", "23"},
    {"ups.realpower", "310"},
    {"ups.realpower.nominal", "1350"},
    {"ups.power.nominal", "1500"},
    {"ups.temperature", "27.5"},
    {"battery.charge", "@"},  // per device, see below
    {"battery.charge.low", "20"},
    {"battery.runtime", "2400"},
    {"battery.runtime.low", "180"},
    {"battery.voltage", "27.1"},
    {"battery.voltage.nominal", "24"},
    {"battery.type", "PbAc"},
    {"input.voltage", "230.4"},
    {"input.voltage.nominal", "230"},
    {"input.frequency", "50.0"},
    {"output.voltage", "230.0"},
    {"output.frequency", "50.0"},
    {"output.current", "1.4"},
};

Device make_device(const std::string& name, int index) {
    Device d;
    d.list_var = "BEGIN LIST VAR " + name + "\n";
    for (const auto& [k, v0] : kVars) {
        std::string v = v0;
        if (v == "@") v = std::to_string(100 - index % 40);
        std::string line = "VAR " + name + " " + k + " \"" + v + "\"\n";
        d.list_var += line;
        d.get_var.emplace(k, line);
    }
    d.list_var += "END LIST VAR " + name + "\n";
    return d;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> w;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        if (j > i) w.push_back(s.substr(i, j - i));
        i = j;
    }
    return w;
}

// Appends the reply to one request line; false when the connection is to close.
bool answer(Server& s, std::string_view line, std::string& out) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto w = words(line);
    if (w.empty()) return true;
    const auto& c = w[0];
    if (c == "LIST" && w.size() == 2 && w[1] == "UPS") {
        out += s.list_ups;
    } else if (c == "LIST" && w.size() == 3 && w[1] == "VAR") {
        auto it = s.devices.find(std::string(w[2]));
        out += it == s.devices.end() ? "ERR UNKNOWN-UPS\n" : it->second.list_var;
    } else if (c == "GET" && w.size() == 4 && w[1] == "VAR") {
        auto it = s.devices.find(std::string(w[2]));
        if (it == s.devices.end()) {
            out += "ERR UNKNOWN-UPS\n";
        } else {
            auto v = it->second.get_var.find(w[3]);
            out += v == it->second.get_var.end() ? "ERR VAR-NOT-SUPPORTED\n" : v->second;
        }
    } else if (c == "USERNAME" || c == "PASSWORD" || c == "LOGIN") {
        out += "OK\n";
    } else if (c == "VER") {
        out += "Network UPS Tools upsd 2.8.0 - http://www.networkupstools.org/\n";
    } else if (c == "NETVER") {
        out += "1.3\n";
    } else if (c == "STARTTLS") {
        out += "ERR FEATURE-NOT-CONFIGURED\n";
    } else if (c == "LOGOUT") {
        out += "OK Goodbye\n";
        return false;
    } else {
        out += "ERR UNKNOWN-COMMAND\n";
    }
    return true;
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "fakenut: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Sends what it can; false when the peer is gone.
bool flush(Client& c) {
    while (!c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        c.out.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int nservers = 1;
    std::vector<int> counts{20};
    std::string port_file, prefix = "srv";
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "fakenut: %s needs a value\n", argv[i]);
            return 2;
        }
        if (a == "--servers") {
            nservers = std::atoi(argv[++i]);
        } else if (a == "--devices") {
            counts.clear();
            std::string list = argv[++i];
            for (std::size_t p = 0; p <= list.size();) {
                auto q = list.find(',', p);
                if (q == std::string::npos) q = list.size();
                counts.push_back(std::atoi(list.substr(p, q - p).c_str()));
                p = q + 1;
            }
        } else if (a == "--port-file") {
            port_file = argv[++i];
        } else if (a == "--prefix") {
            prefix = argv[++i];
        } else {
            std::fprintf(stderr, "fakenut: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (nservers < 1 || nservers > 1000 || port_file.empty() || counts.empty()) {
        std::fprintf(stderr,
                     "usage: fakenut --servers N --devices D[,D2...] --port-file FILE "
                     "[--prefix P]\n");
        return 2;
    }

    ::signal(SIGTERM, on_signal);
    ::signal(SIGINT, on_signal);
    ::signal(SIGPIPE, SIG_IGN);

    int ep = ::epoll_create1(0);
    if (ep < 0) die("epoll_create1");

    std::vector<std::unique_ptr<Server>> servers;
    std::string ports;
    for (int i = 0; i < nservers; ++i) {
        auto s = std::make_unique<Server>();
        const int ndev =
            counts[std::min<std::size_t>(static_cast<std::size_t>(i), counts.size() - 1)];
        s->list_ups = "BEGIN LIST UPS\n";
        for (int j = 0; j < ndev; ++j) {
            std::string name = prefix + std::to_string(i) + "u" + std::to_string(j);
            s->list_ups += "UPS " + name + " \"Simulated rack UPS " + std::to_string(j) + "\"\n";
            s->devices.emplace(name, make_device(name, i * 1000 + j));
        }
        s->list_ups += "END LIST UPS\n";

        s->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (s->listen_fd < 0) die("socket");
        int one = 1;
        ::setsockopt(s->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(s->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
        if (::listen(s->listen_fd, 128) != 0) die("listen");
        socklen_t len = sizeof a;
        ::getsockname(s->listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
        ports += std::to_string(ntohs(a.sin_port)) + "\n";
        set_nonblocking(s->listen_fd);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = s.get();
        if (::epoll_ctl(ep, EPOLL_CTL_ADD, s->listen_fd, &ev) != 0) die("epoll_ctl");
        servers.push_back(std::move(s));
    }
    {
        // Written whole under a temporary name, so a reader never sees half a list.
        const std::string tmp = port_file + ".tmp";
        std::ofstream(tmp) << ports;
        if (std::rename(tmp.c_str(), port_file.c_str()) != 0) die("rename port file");
    }

    // Listener pointers and client pointers share epoll's data.ptr; listeners
    // are told apart by address.
    std::unordered_map<void*, std::unique_ptr<Client>> clients;
    std::vector<epoll_event> events(256);
    char buf[16384];
    while (!g_stop) {
        int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 200);
        if (n < 0) {
            if (errno == EINTR) continue;
            die("epoll_wait");
        }
        for (int k = 0; k < n; ++k) {
            void* ptr = events[k].data.ptr;
            auto cit = clients.find(ptr);
            if (cit == clients.end()) {
                auto* s = static_cast<Server*>(ptr);
                for (;;) {
                    int fd = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_NONBLOCK);
                    if (fd < 0) break;
                    int one = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    auto c = std::make_unique<Client>(Client{fd, s, {}, {}, false});
                    epoll_event ev{};
                    ev.events = EPOLLIN | EPOLLRDHUP;
                    ev.data.ptr = c.get();
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
                    clients.emplace(c.get(), std::move(c));
                }
                continue;
            }
            Client& c = *cit->second;
            bool keep = true;
            if (events[k].events & EPOLLIN) {
                for (;;) {
                    ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
                    if (r > 0) {
                        c.in.append(buf, static_cast<std::size_t>(r));
                        continue;
                    }
                    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) keep = false;
                    break;
                }
                std::size_t start = 0;
                for (;;) {
                    auto nl = c.in.find('\n', start);
                    if (nl == std::string::npos) break;
                    if (!answer(*c.server, std::string_view(c.in).substr(start, nl - start), c.out))
                        keep = false;
                    start = nl + 1;
                }
                c.in.erase(0, start);
                if (c.in.size() > 65536) keep = false;  // an endless line
                if (!flush(c)) keep = false;
            }
            if (keep && (events[k].events & EPOLLOUT) && !flush(c)) keep = false;
            if (events[k].events & (EPOLLERR | EPOLLHUP)) keep = false;
            if (keep) {
                if (c.want_out == c.out.empty()) {  // only touch epoll when that changes
                    c.want_out = !c.out.empty();
                    epoll_event ev{};
                    ev.events = EPOLLIN | EPOLLRDHUP | (c.want_out ? EPOLLOUT : 0u);
                    ev.data.ptr = &c;
                    ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                }
            } else {
                ::close(c.fd);
                clients.erase(cit);
            }
        }
    }
    for (auto& [p, c] : clients) ::close(c->fd);
    for (auto& s : servers) ::close(s->listen_fd);
    return 0;
}
