// The live channel below the program: frame headers and the handshake value, the hub's creation,
// and pages on real loopback sockets fed by the real handlers (the upgrade is handed its socket
// the way the connection loop hands it over).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <latch>
#include <numeric>
#include <optional>
#include <set>
#include <thread>

#include "internal/httpapi/httpapi.hpp"
#include "internal/httpapi/websocket.hpp"

namespace tallyboard::httpapi {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(FrameHeader, LengthFormsAtTheirBoundaries) {
    struct Case {
        uint64_t length;
        std::string header;
    };
    const Case cases[] = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7d"},
        {126, std::string("\x81\x7e\x00\x7e", 4)},
        {65535, "\x81\x7e\xff\xff"},
        {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
        {0x0102030405060708, "\x81\x7f\x01\x02\x03\x04\x05\x06\x07\x08"},
    };
    for (const auto& c : cases) EXPECT_EQ(FrameHeader(c.length), c.header) << "length " << c.length;
}

TEST(FrameHeader, DocumentIsOneFrameWithItsBytesUnchanged) {
    for (size_t size : {5u, 125u, 126u, 65535u, 65536u}) {
        std::string doc(size, 'x');
        EXPECT_EQ(*NewDocument(doc), FrameHeader(size) + doc) << "size " << size;
    }
}

TEST(AcceptValue, KeyAsReceivedWithTheProtocolGuid) {
    struct Case {
        std::string_view key, accept;
    };
    const Case cases[] = {
        {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},  // the protocol's own sample
        {"x3JJHMbDL1EzLkh9GBhXDw==", "HSmrc0sMlYUkAGmm5OPpG2HaGWk="},
        {"not base64, kept as sent!", "hMxXWatnVFZvIfd5/Shs811GqJE="},  // the key is not validated
    };
    for (const auto& c : cases) EXPECT_EQ(AcceptValue(c.key), c.accept) << c.key;
}

size_t threadCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) n++;
    return n;
}

// Runs in a process of its own (the death-test machinery re-executes the binary), so this is
// the process's first use of the hub whichever other tests ran before. The hub needs no thread:
// the I/O threads write to their own pages.
TEST(GetHub, ConcurrentFirstUsesCreateOneHubAndNoThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto firstUses = [] {
        constexpr int callers = 8;
        std::latch start(callers + 1);
        Hub* seen[callers] = {};
        std::vector<std::thread> threads;
        for (int i = 0; i < callers; i++) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                seen[i] = &getHub();
            });
        }
        size_t before = threadCount() - callers;
        start.arrive_and_wait();
        for (auto& t : threads) t.join();
        std::set<Hub*> hubs(std::begin(seen), std::end(seen));
        size_t added = threadCount() - before;
        if (hubs.size() != 1 || added != 0) {
            std::fprintf(stderr, "hubs %zu, threads added %zu\n", hubs.size(), added);
            std::exit(1);
        }
        std::exit(0);
    };
    EXPECT_EXIT(firstUses(), testing::ExitedWithCode(0), "");
}

// A page: the client end of a loopback TCP connection, read with time limits.
class Page {
public:
    explicit Page(int fd) : fd_(fd) {}
    Page(Page&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ~Page() { Close(); }
    int fd() const { return fd_; }
    void Close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

    // Exactly n bytes; nullopt when the server closed first or the time ran out.
    std::optional<std::string> Read(size_t n, std::chrono::milliseconds limit = 5s) {
        std::string out(n, '\0');
        size_t got = 0;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (got < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) return std::nullopt;
            got += static_cast<size_t>(r);
        }
        return out;
    }

    // The payload of the next frame, which must be a text frame from the server.
    std::optional<std::string> Frame(std::chrono::milliseconds limit = 5s) {
        auto head = Read(2, limit);
        if (!head) return std::nullopt;
        EXPECT_EQ(static_cast<uint8_t>((*head)[0]), 0x81);
        uint64_t len = static_cast<uint8_t>((*head)[1]);
        EXPECT_LT(len, 0x80u) << "a server frame carries no mask";
        if (len >= 126) {
            auto ext = Read(len == 126 ? 2 : 8, limit);
            if (!ext) return std::nullopt;
            len = 0;
            for (char b : *ext) len = len << 8 | static_cast<uint8_t>(b);
        }
        return Read(len, limit);
    }

    // True when the server closes the connection within the limit, without sending anything more.
    bool Closed(std::chrono::milliseconds limit = 5s) {
        pollfd p{fd_, POLLIN, 0};
        char b;
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::recv(fd_, &b, 1, 0) == 0;
    }

    // Reads whatever is left until the connection ends; true when the server reset it.
    bool Reset(std::chrono::milliseconds limit = 5s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        char buf[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r < 0) return errno == ECONNRESET;
            if (r == 0) return false;
        }
        return false;
    }

private:
    int fd_;
};

// A server without a save hook and two connection threads, as on a machine with two cores;
// pages join through its "/ws" handler, one thread after the other.
class LiveChannel : public testing::Test {
protected:
    explicit LiveChannel(logik::Scoreboard sb = logik::NewScoreboard())
        : board_(std::move(sb), nullptr, RenderState), srv_(NewServer(":0", board_)) {
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        for (auto& io : io_) {
            runners_.emplace_back([&io] {
                auto work = asio::make_work_guard(io);
                io.run();
            });
        }
    }

    ~LiveChannel() override {
        pages_.clear();  // every page leaves, so the hub holds no connection of these contexts
        waitForClients(0);
        for (auto& io : io_) io.stop();
        for (auto& t : runners_) t.join();
    }

    // A receive buffer, when given, is set before connecting, so that the window offered matches it.
    int dial(int receiveBuffer = 0) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(acceptor_.local_endpoint().port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    }

    // Connects and upgrades one page, on the two threads in turn. Socket buffer sizes, when given,
    // keep what the network can hold small: the page's receive buffer and the server's send buffer.
    Page& Join(int pageBuffer = 0, int serverBuffer = 0) {
        int fd = dial(pageBuffer);
        tcp::socket conn = acceptor_.accept(io_[next_++ % 2]);
        if (serverBuffer) ::setsockopt(conn.native_handle(), SOL_SOCKET, SO_SNDBUF, &serverBuffer, sizeof serverBuffer);

        size_t before = getHub().ClientCount();
        upgrade(std::move(conn), "dGhlIHNhbXBsZSBub25jZQ==");
        Page& page = pages_.emplace_back(fd);
        std::string_view reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
        EXPECT_EQ(page.Read(reply.size()), reply);
        waitForClients(before + 1);
        return page;
    }

    // Routes the request to "/ws" and, as the connection loop does, runs the upgrade it returns
    // on the socket's own thread.
    void upgrade(tcp::socket conn, std::string_view key) {
        auto reply = std::make_shared<Reply>(srv_->Serve("GET", "/ws", [key](std::string_view name) {
            return name == "Sec-WebSocket-Key" ? key : std::string_view();
        }));
        ASSERT_TRUE(reply->takeover);
        auto ex = conn.get_executor();
        asio::co_spawn(
            ex, [reply, conn = std::move(conn)]() mutable { return reply->takeover(std::move(conn), ""); },
            asio::detached);
    }

    void waitForClients(size_t n) {
        for (int i = 0; i < 5000 && getHub().ClientCount() != n; i++) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(getHub().ClientCount(), n);
    }

    std::string state() {
        std::string doc(srv_->Serve("GET", "/api/state").Body());
        doc.pop_back();  // the line feed that ends the reply
        return doc;
    }

    // As the connection loop does: the reply is taken once the change's save returned.
    void change(std::string_view target) {
        Reply r = srv_->Serve("POST", target);
        ASSERT_EQ(r.status, http::status::ok);
        r.durable->Wait();
    }

    logik::Owner board_;
    std::unique_ptr<Server> srv_;
    asio::io_context io_[2] = {asio::io_context(1), asio::io_context(1)};
    tcp::acceptor acceptor_{io_[0]};
    std::vector<std::thread> runners_;
    std::deque<Page> pages_;
    size_t next_ = 0;
};

int64_t member(const std::string& doc, const std::string& key) {
    size_t at = doc.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::stoll(doc.substr(at + key.size() + 3));
}

// Changes from several request threads to pages on both connection threads, while another page
// keeps joining and leaving: every page gets every document, all in the one order in which the
// changes were made.
TEST_F(LiveChannel, ConcurrentChangesReachEveryPageOnEitherThreadInOneOrder) {
    constexpr int pages = 16, changers = 3, changesEach = 100;
    for (int i = 0; i < pages; i++) Join();

    std::atomic<bool> done = false;
    std::thread churn([&] {
        for (int i = 0; i < 200 && !done; i++) {
            int fd = dial();
            upgrade(acceptor_.accept(io_[i % 2]), "k");
            ::shutdown(fd, SHUT_WR);
            Page(fd).Closed();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < changers; t++) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < changesEach; i++) change(t % 2 ? "/api/score?team=green" : "/api/score?team=red");
        });
    }
    for (auto& t : threads) t.join();
    done = true;
    churn.join();

    std::vector<std::string> first;
    for (int p = 0; p < pages; p++) {
        std::vector<std::string> docs;
        for (int i = 0; i < changers * changesEach; i++) {
            auto doc = pages_[p].Frame();
            ASSERT_TRUE(doc) << "page " << p << " document " << i;
            ASSERT_EQ(member(*doc, "red_score") + member(*doc, "green_score"), i + 1) << *doc;
            docs.push_back(*doc);
        }
        EXPECT_FALSE(pages_[p].Frame(100ms));
        if (p == 0) first = docs;
        EXPECT_EQ(docs, first) << "page " << p;
    }
    EXPECT_EQ(first.back(), state());
    waitForClients(pages);
}

// A game of 2,000 finished rounds: each document is about 40 KB.
logik::Scoreboard longGame() {
    logik::Scoreboard sb = logik::NewScoreboard();
    for (int i = 0; i < 2000; i++) {
        sb.Score(i % 2 ? logik::Rot : logik::Gruen);
        sb.NextRound();
    }
    sb.RedScore = sb.GreenScore = 0;
    return sb;
}

class BigDocuments : public LiveChannel {
protected:
    BigDocuments() : LiveChannel(longGame()) {}
};

// Pages that read in different ways, all at once, while big documents come in bursts. A burst
// is below sendLimit, so a page that catches up between bursts is never dropped; one that never
// reads owes more than that by the second burst.
TEST_F(BigDocuments, EachPageIsServedAsItReads) {
    enum class Reads { everything, slowly, never, thenClosesMidStream };
    struct Case {
        const char* name;
        Reads reads;
        int pageBuffer, serverBuffer;  // 0: the system's, which grows as needed
    };
    const Case cases[] = {
        {"reads everything", Reads::everything, 0, 0},
        {"reads slowly, catches up between bursts", Reads::slowly, 16384, 4096},
        {"never reads", Reads::never, 2048, 4096},
        {"never reads, system buffers", Reads::never, 2048, 0},
        {"closes in the middle of a frame", Reads::thenClosesMidStream, 16384, 4096},
    };
    constexpr int bursts = 20, burstSize = 18, changes = bursts * burstSize;
    ASSERT_LT(burstSize * (state().size() + 16), sendLimit);

    struct Seen {
        std::atomic<int> frames = 0;
        std::vector<int64_t> scores;  // the red score of each document, in the order received
    };
    std::deque<Seen> seen(std::size(cases));
    std::vector<std::thread> readers;
    for (size_t i = 0; i < std::size(cases); i++) Join(cases[i].pageBuffer, cases[i].serverBuffer);
    for (size_t i = 0; i < std::size(cases); i++) {
        if (cases[i].reads == Reads::never) continue;
        readers.emplace_back([&, i] {
            Page& page = pages_[i];
            for (int k = 0; k < changes; k++) {
                if (cases[i].reads == Reads::thenClosesMidStream && k == 2 * burstSize + 3) {
                    page.Read(100);
                    return page.Close();
                }
                auto doc = page.Frame();
                if (!doc) return;
                seen[i].scores.push_back(member(*doc, "red_score"));
                seen[i].frames++;
                if (cases[i].reads == Reads::slowly) std::this_thread::sleep_for(1ms);
            }
        });
    }

    std::vector<std::weak_ptr<const std::string>> docs;
    for (int b = 0; b < bursts; b++) {
        for (int k = 0; k < burstSize; k++) {
            change("/api/score?team=red");
            docs.push_back(board_.Snapshot());
        }
        // The pages that read catch up before the next burst.
        for (size_t i = 0; i < std::size(cases); i++) {
            if (cases[i].reads != Reads::everything && cases[i].reads != Reads::slowly) continue;
            for (int t = 0; t < 10000 && seen[i].frames < static_cast<int>(docs.size()); t++) {
                std::this_thread::sleep_for(1ms);
            }
        }
    }
    for (auto& t : readers) t.join();

    std::vector<int64_t> all(changes);
    std::iota(all.begin(), all.end(), 1);
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        switch (cases[i].reads) {
            case Reads::everything:
            case Reads::slowly:
                EXPECT_EQ(seen[i].scores, all);
                EXPECT_FALSE(pages_[i].Frame(100ms));
                break;
            case Reads::never:
                EXPECT_TRUE(pages_[i].Reset()) << "an abortive close";
                break;
            case Reads::thenClosesMidStream:
                EXPECT_EQ(seen[i].scores, std::vector<int64_t>(all.begin(), all.begin() + 2 * burstSize + 3));
                break;
        }
    }
    // Only the pages that read are left, and nothing is held for the others: every document but
    // the newest, which the state request serves, is let go.
    waitForClients(2);
    for (size_t k = 0; k + 1 < docs.size(); k++) EXPECT_TRUE(docs[k].expired()) << "document " << k;
    EXPECT_EQ(*docs.back().lock(), *NewDocument(state()));
}

}  // namespace
}  // namespace tallyboard::httpapi
