// Hand-written on purpose: this push-only channel needs only the handshake reply and text frames.
#include "internal/httpapi/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "internal/base/log.hpp"
#include "internal/httpapi/httpapi.hpp"

namespace tallyboard::httpapi {

namespace asio = boost::asio;

std::string FrameHeader(uint64_t length) {
    std::string h(1, static_cast<char>(0x81));
    if (length <= 125) {
        h += static_cast<char>(length);
    } else if (length <= 0xFFFF) {
        h += static_cast<char>(126);
        h += static_cast<char>(length >> 8);
        h += static_cast<char>(length & 0xFF);
    } else {
        h += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xFF);
    }
    return h;
}

Document NewDocument(std::string_view stateDocument) {
    std::string frame = FrameHeader(stateDocument.size());
    frame.append(stateDocument);
    return std::make_shared<const std::string>(std::move(frame));
}

std::string_view DocumentText(std::string_view frame) {
    uint8_t len = static_cast<uint8_t>(frame[1]);
    return frame.substr(len < 126 ? 2 : len == 126 ? 4 : 10);
}

std::string AcceptValue(std::string_view key) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string input(key);
    input.append(guid);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

namespace {

void wsWriteHandler(std::shared_ptr<websocketConn> c);

void closeConn(websocketConn& c) {
    c.writing.clear();
    boost::system::error_code ignored;
    c.conn.shutdown(tcp::socket::shutdown_both, ignored);
    c.conn.close(ignored);
}

}  // namespace

bool websocketConn::TrySend(const Document& doc) {
    std::lock_guard lock(sendMu);
    if (send.size() >= sendCapacity) return false;
    send.push_back(doc);
    if (writerIdle) {
        writerIdle = false;
        asio::post(conn.get_executor(), [self = shared_from_this()] { wsWriteHandler(self); });
    }
    return true;
}

void websocketConn::CloseSend() {
    std::lock_guard lock(sendMu);
    sendClosed = true;
    if (writerIdle) {
        writerIdle = false;
        asio::post(conn.get_executor(), [self = shared_from_this()] { wsWriteHandler(self); });
    }
}

Hub& getHub() {
    static Hub* hub = nullptr;
    static std::once_flag hubOnce;
    std::call_once(hubOnce, [] {
        hub = new Hub();  // lives, with its task, until the process ends
        std::thread([] { hub->run(); }).detach();
    });
    return *hub;
}

void Hub::handOff(std::deque<std::shared_ptr<websocketConn>>& queue, uint64_t& put, const uint64_t& done,
                  std::shared_ptr<websocketConn> c) {
    std::unique_lock lock(mu_);
    uint64_t ticket = ++put;
    queue.push_back(std::move(c));
    work_.notify_one();
    taken_.wait(lock, [&] { return done >= ticket; });
}

void Hub::Register(std::shared_ptr<websocketConn> c) { handOff(register_, registerPut_, registerDone_, std::move(c)); }

void Hub::Unregister(std::shared_ptr<websocketConn> c) {
    handOff(unregister_, unregisterPut_, unregisterDone_, std::move(c));
}

void Hub::Broadcast(Document doc) {
    {
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return broadcast_.size() < broadcastCapacity; });
        broadcast_.push_back(std::move(doc));
    }
    // Woken after the lock is released, the hub task finds it free instead of blocking on it at once.
    work_.notify_one();
}

size_t Hub::ClientCount() {
    std::lock_guard lock(mu_);
    return clientCount_;
}

void Hub::run() {
    auto holds = [this](unsigned q) {
        return q == 0 ? !register_.empty() : q == 1 ? !unregister_.empty() : !broadcast_.empty();
    };
    std::unique_lock lock(mu_);
    for (;;) {
        work_.wait(lock, [&] { return holds(0) || holds(1) || holds(2); });
        // No queue has priority: take turns among those that hold something.
        unsigned q = turn_;
        while (!holds(q)) q = (q + 1) % 3;
        turn_ = (q + 1) % 3;
        if (q == 0) {
            clients_.insert(std::move(register_.front()));
            register_.pop_front();
            registerDone_++;
            taken_.notify_all();
        } else if (q == 1) {
            auto c = std::move(unregister_.front());
            unregister_.pop_front();
            // A connection dropped earlier is gone already and its queue closed.
            if (clients_.erase(c) > 0) c->CloseSend();
            unregisterDone_++;
            taken_.notify_all();
        } else {
            Document doc = std::move(broadcast_.front());
            broadcast_.pop_front();
            room_.notify_one();
            lock.unlock();
            // A full queue means the page stopped reading: drop it rather than wait for it.
            for (auto it = clients_.begin(); it != clients_.end();) {
                if ((*it)->TrySend(doc)) {
                    ++it;
                } else {
                    (*it)->CloseSend();
                    it = clients_.erase(it);
                }
            }
            lock.lock();
        }
        clientCount_ = clients_.size();
    }
}

namespace {

// The writer: drains the send queue into the socket until the hub closes the queue or a write
// fails, then closes the connection. It runs on the socket's thread as a chain of steps: each
// step writes what is queued, directly while the socket takes it and asynchronously when it is
// full, and the step that finds the queue empty leaves the writer idle for the hub to wake.
void wsWriteHandler(std::shared_ptr<websocketConn> c) {
    boost::system::error_code ec;
    for (;;) {
        {
            std::lock_guard lock(c->sendMu);
            c->writing.clear();
            if (c->send.empty() && !c->sendClosed) {
                c->writerIdle = true;
                return;
            }
            c->writing.swap(c->send);
        }
        if (c->writing.empty()) break;  // closed and drained
        // Everything queued goes out in one write, each document its own frame.
        c->buffers.clear();
        for (const auto& doc : c->writing) c->buffers.emplace_back(asio::buffer(*doc));
        size_t written = asio::write(c->conn, c->buffers, ec);
        if (ec == asio::error::would_block) {
            // The socket is full: the rest goes out when it drains, and the chain goes on from there.
            auto rest = c->buffers.begin();
            for (; written >= rest->size(); ++rest) written -= rest->size();
            c->buffers.erase(c->buffers.begin(), rest);
            c->buffers.front() += written;
            asio::async_write(c->conn, c->buffers, [c](boost::system::error_code ec, size_t) {
                if (ec) return closeConn(*c);
                wsWriteHandler(c);
            });
            return;
        }
        if (ec) break;
    }
    closeConn(*c);
}

// The reader: watches the client side only to notice the end. It is a chain of waits on the
// socket's thread, each followed by one read into a scratch buffer shared by the thread, so an
// idle connection holds nothing but its pending wait and these few bytes of line state.
struct wsReader {
    std::shared_ptr<websocketConn> c;
    bool phase2 = false;  // the blank line has been seen; read errors are no longer logged
    uint8_t lineLen = 0;  // bytes of the current line, counted up to 2
    bool lineStartsWithCR = false;

    void scan(const char* p, size_t n) {
        for (size_t i = 0; i < n && !phase2; i++) {
            if (p[i] == '\n') {
                // A line of exactly CR LF ends the handshake's headers; after it nothing is logged.
                if (lineLen == 1 && lineStartsWithCR) phase2 = true;
                lineLen = 0;
            } else {
                if (lineLen == 0) lineStartsWithCR = p[i] == '\r';
                lineLen = std::min<uint8_t>(lineLen + 1, 2);
            }
        }
    }

    void operator()(boost::system::error_code ec) {
        thread_local char scratch[4096];
        size_t n = ec ? 0 : c->conn.read_some(asio::buffer(scratch), ec);
        if (!ec || ec == asio::error::would_block) {
            scan(scratch, n);
            auto& conn = c->conn;
            conn.async_wait(tcp::socket::wait_read, std::move(*this));
            return;
        }
        if (!phase2 && ec != asio::error::eof) {
            std::string cause = ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor
                                    ? "use of closed network connection"
                                    : ec.message();
            Log("ws", "read error: read tcp: " + cause);
        }
        getHub().Unregister(std::move(c));
    }
};

void wsReadHandler(std::shared_ptr<websocketConn> c, const std::string& leftover) {
    wsReader reader{std::move(c)};
    reader.scan(leftover.data(), leftover.size());
    auto& conn = reader.c->conn;
    conn.async_wait(tcp::socket::wait_read, std::move(reader));
}

}  // namespace

Reply Server::wsHandler(const Request& req) {
    std::string_view key = req.header("Sec-WebSocket-Key");
    if (key.empty()) {
        Log("ws", "upgrade failed: missing Sec-WebSocket-Key");
        return Reply{};
    }
    Reply r;
    r.takeover = [accept = AcceptValue(key)](tcp::socket socket, std::string leftover) -> asio::awaitable<void> {
        std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
        boost::system::error_code ignored;  // a dead connection shows itself in the reader and the writer
        co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ignored));
        socket.non_blocking(true, ignored);
        auto c = std::make_shared<websocketConn>(std::move(socket));
        getHub().Register(c);
        wsWriteHandler(c);  // finds nothing queued yet, or what the hub queued since the registration
        // The reader goes on as a chain of waits on this thread after this coroutine ends: held
        // for the life of the connection, its frames and the HTTP server's would be most of what
        // an idle connection costs.
        wsReadHandler(std::move(c), leftover);
    };
    return r;
}

void broadcastState(const Document& doc) { getHub().Broadcast(doc); }

}  // namespace tallyboard::httpapi
