// Load client for the live channel. Holds CLIENTS WebSocket connections on one epoll loop, makes
// CHANGES changes one after another with POST /api/score?team=red on a separate keep-alive
// connection, and times each from the sending of its POST to the moment its document has arrived
// at every client. Every document is checked: a text frame whose red_score is the change's.
// The server's VmRSS is read before the clients connect (after one warm-up connection has come
// and gone) and once they are connected and idle.
//
// Usage: wsload PORT CLIENTS CHANGES SERVER_PID [floor]
// Prints one line of key=value pairs, among them the CPU time per timed change of the server and
// of this client; exits 1 with a message on any failure or time limit.
// With "floor" the server is the bare fan-out of wsfloor.c: it has no state to read, answers each
// POST on a connection of its own and sends a fixed frame, so frames are counted but not read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int warmups = 5;          // changes before the timed ones: every client is known registered
constexpr size_t maxPending = 200;  // connections in their handshake at once
constexpr auto connectLimit = std::chrono::seconds(180);
constexpr auto changeLimit = std::chrono::seconds(20);
constexpr auto idleSettle = std::chrono::seconds(2);
constexpr auto changeGap = std::chrono::milliseconds(10);

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "wsload: %s\n", why.c_str());
    std::exit(1);
}

long rssKb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    fail("no VmRSS for pid " + std::to_string(pid));
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time, user and system, in milliseconds: of process `pid`, or of this process for 0.
double cpuMs(int pid) {
    std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/stat" : "/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields 14 and 15, counted after the command name, which may hold blanks.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i >= 14) ticks += std::atof(field.c_str());
    }
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

enum class Stage { connecting, handshake, open };

struct Client {
    int fd = -1;
    Stage stage = Stage::connecting;
    std::string in;  // the handshake reply so far, then the unfinished frame
    int frames = 0;
};

class Load {
public:
    Load(int port, int clients, int changes, bool floor)
        : port_(port), clients_(clients), changes_(changes), floor_(floor) {
        ep_ = epoll_create1(0);
        if (ep_ < 0) fail(std::string("epoll_create1: ") + std::strerror(errno));
        arrivals_.assign(warmups + changes + 1, 0);
        this->clients.reserve(static_cast<size_t>(clients_));  // events find their client by index
    }

    void ConnectAll() {
        auto deadline = Clock::now() + connectLimit;
        int started = 0;
        while (open_ < clients_) {
            while (started < clients_ && pending_ < maxPending) {
                startClient();
                started++;
            }
            if (Clock::now() > deadline) fail("connecting took too long: " + std::to_string(open_) + " open");
            poll(100);
        }
    }

    // One upgrade and its close, so that what the server sets up once, at its first WebSocket
    // connection, is not charged to the clients measured after it.
    void WarmUp() {
        int fd = dial(true);
        std::string req = "GET /ws HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::string reply;
        char buf[512];
        ssize_t n;
        while (reply.find("\r\n\r\n") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0) {
            reply.append(buf, static_cast<size_t>(n));
        }
        if (reply.rfind("HTTP/1.1 101 ", 0) != 0) fail("warm-up upgrade refused: " + reply.substr(0, 40));
        close(fd);
    }

    // The red score of the state before the first change, from GET /api/state.
    void OpenControl() {
        if (floor_) return;
        control_ = dial(true);
        std::string reply = request("GET /api/state HTTP/1.1\r\nHost: bench\r\n\r\n");
        auto at = reply.find("\"red_score\":");
        if (at == std::string::npos) fail("no red_score in " + reply);
        baseRed_ = std::atol(reply.c_str() + at + 12);
    }

    void Settle() {
        auto until = Clock::now() + idleSettle;
        while (Clock::now() < until) poll(50);
    }

    // The times of the timed changes; `cpu` gets the CPU milliseconds per timed change that the
    // server (pid) and this client spent.
    std::vector<double> Changes(int pid, double cpu[2]) {
        std::vector<double> times;
        for (int k = 1; k <= warmups + changes_; k++) {
            current_ = k;
            if (k == warmups + 1) cpu[0] = cpuMs(pid), cpu[1] = cpuMs(0);
            auto t0 = Clock::now();
            std::string reply = request("POST /api/score?team=red HTTP/1.1\r\nHost: bench\r\nContent-Length: 0\r\n\r\n");
            if (reply.rfind("HTTP/1.1 200", 0) != 0) fail("POST answered " + reply.substr(0, 40));
            while (arrivals_[k] < clients_) {
                if (Clock::now() - t0 > changeLimit) {
                    fail("change " + std::to_string(k) + " reached " + std::to_string(arrivals_[k]) + " of " +
                         std::to_string(clients_) + " clients");
                }
                poll(100);
            }
            if (k > warmups) times.push_back(ms(doneAt_ - t0));
            auto until = Clock::now() + changeGap;
            while (Clock::now() < until) poll(1);
        }
        cpu[0] = (cpuMs(pid) - cpu[0]) / changes_;
        cpu[1] = (cpuMs(0) - cpu[1]) / changes_;
        for (const auto& c : clients) {
            if (c.frames != warmups + changes_) fail("a client got " + std::to_string(c.frames) + " documents");
        }
        return times;
    }

    std::vector<Client> clients;

private:
    int dial(bool blocking) {
        int fd = socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
        if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
            fail(std::string("connect: ") + std::strerror(errno));
        }
        return fd;
    }

    void startClient() {
        Client& c = clients.emplace_back();
        c.fd = dial(false);
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u32 = static_cast<uint32_t>(clients.size() - 1);
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev) != 0) fail(std::string("epoll_ctl: ") + std::strerror(errno));
        pending_++;
    }

    // One request on the blocking control connection (on one of its own against the floor, which
    // closes each); the clients are served while it waits.
    std::string request(const std::string& text) {
        if (floor_) {
            if (control_ >= 0) close(control_);
            control_ = dial(true);
        }
        if (send(control_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
            fail("control connection: send failed");
        }
        std::string reply;
        auto deadline = Clock::now() + changeLimit;
        for (;;) {
            size_t head = reply.find("\r\n\r\n");
            if (head != std::string::npos) {
                auto at = reply.find("Content-Length: ");
                if (at == std::string::npos) at = reply.find("content-length: ");
                size_t length = at == std::string::npos ? 0 : std::atol(reply.c_str() + at + 16);
                if (reply.size() >= head + 4 + length) return reply;
            }
            if (Clock::now() > deadline) fail("no reply on the control connection");
            char buf[4096];
            ssize_t n = recv(control_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                reply.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                fail("control connection closed");
            } else {
                poll(0);
            }
        }
    }

    void poll(int timeoutMs) {
        epoll_event events[1024];
        int n = epoll_wait(ep_, events, 1024, timeoutMs);
        if (n < 0 && errno != EINTR) fail(std::string("epoll_wait: ") + std::strerror(errno));
        for (int i = 0; i < n; i++) ready(clients[events[i].data.u32], events[i].events);
    }

    void ready(Client& c, uint32_t events) {
        if (c.stage == Stage::connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err) fail(std::string("connect: ") + std::strerror(err));
            std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
            if (send(c.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
                fail("handshake request not sent whole");
            }
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = static_cast<uint32_t>(&c - clients.data());
            epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
            c.stage = Stage::handshake;
            return;
        }
        if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
        ssize_t n = recv(c.fd, buf_, sizeof buf_, 0);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            fail("the server closed a client connection");
        }
        c.in.append(buf_, static_cast<size_t>(n));
        if (c.stage == Stage::handshake) {
            size_t end = c.in.find("\r\n\r\n");
            if (end == std::string::npos) return;
            if (c.in.rfind("HTTP/1.1 101 ", 0) != 0) fail("upgrade refused: " + c.in.substr(0, 40));
            c.in.erase(0, end + 4);
            c.stage = Stage::open;
            pending_--;
            open_++;
        }
        frames(c);
    }

    // Takes every complete frame out of the client's buffer.
    void frames(Client& c) {
        for (;;) {
            if (c.in.size() < 2) return;
            auto byte = [&](size_t i) { return static_cast<uint8_t>(c.in[i]); };
            if (byte(0) != 0x81) fail("not a text frame");
            size_t head = 2;
            uint64_t len = byte(1);
            if (len == 126 || len == 127) {
                head += len == 126 ? 2 : 8;
                if (c.in.size() < head) return;
                len = 0;
                for (size_t i = 2; i < head; i++) len = len << 8 | byte(i);
            }
            if (c.in.size() < head + len) return;
            int k = ++c.frames;
            if (k > warmups + changes_ || k > current_) fail("a document that no change made");
            if (floor_) {
                c.in.erase(0, head + len);
                if (++arrivals_[k] == clients_) doneAt_ = Clock::now();
                continue;
            }
            std::string want = "\"red_score\":" + std::to_string(baseRed_ + k) + ",";
            if (std::string_view(c.in).substr(head, len).find(want) == std::string_view::npos) {
                fail("document " + std::to_string(k) + " without " + want + ": " + c.in.substr(head, len));
            }
            c.in.erase(0, head + len);
            if (++arrivals_[k] == clients_) doneAt_ = Clock::now();
        }
    }

    int port_, clients_, changes_;
    bool floor_;
    int ep_ = -1, control_ = -1;
    size_t pending_ = 0;
    int open_ = 0;
    long baseRed_ = 0;
    int current_ = 0;
    std::vector<int> arrivals_;  // per change: how many clients have its document
    Clock::time_point doneAt_;
    char buf_[65536];
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p / 100 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "floor")) {
        fail("usage: wsload PORT CLIENTS CHANGES SERVER_PID [floor]");
    }
    int port = std::atoi(argv[1]), clients = std::atoi(argv[2]), changes = std::atoi(argv[3]), pid = std::atoi(argv[4]);
    if (clients < 1 || changes < 1) fail("CLIENTS and CHANGES must be positive");

    Load load(port, clients, changes, argc == 6);
    load.OpenControl();
    load.WarmUp();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long before = rssKb(pid);
    auto t0 = Clock::now();
    load.ConnectAll();
    double connectMs = ms(Clock::now() - t0);
    load.Settle();
    long idle = rssKb(pid);
    double cpu[2] = {};
    std::vector<double> times = load.Changes(pid, cpu);
    std::printf("clients=%d connect_ms=%.0f rss_before_kb=%ld rss_idle_kb=%ld bytes_per_conn=%.0f changes=%d "
                "median_ms=%.3f p99_ms=%.3f max_ms=%.3f server_cpu_ms=%.1f client_cpu_ms=%.1f\n",
                clients, connectMs, before, idle, static_cast<double>(idle - before) * 1024 / clients, changes,
                percentile(times, 50), percentile(times, 99), *std::max_element(times.begin(), times.end()), cpu[0],
                cpu[1]);
    return 0;
}
