// Hand-written on purpose: this push-only channel needs only the handshake reply and text frames.
#include "internal/httpapi/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

websocketConn::websocketConn(tcp::socket s) : conn(std::move(s)), wake(conn.get_executor()) {
    wake.expires_at(asio::steady_timer::time_point::max());
}

bool websocketConn::TrySend(const Document& doc) {
    std::lock_guard lock(sendMu);
    if (send.size() >= sendCapacity) return false;
    send.push_back(doc);
    if (writerWaiting) {
        writerWaiting = false;
        // The timer belongs to the connection's thread; cancel it there.
        asio::post(wake.get_executor(), [self = shared_from_this()] { self->wake.cancel(); });
    }
    return true;
}

void websocketConn::CloseSend() {
    std::lock_guard lock(sendMu);
    sendClosed = true;
    if (writerWaiting) {
        writerWaiting = false;
        asio::post(wake.get_executor(), [self = shared_from_this()] { self->wake.cancel(); });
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

void Hub::Register(std::shared_ptr<websocketConn> c) {
    std::unique_lock lock(mu_);
    uint64_t ticket = ++registerPut_;
    register_.push_back(std::move(c));
    work_.notify_one();
    taken_.wait(lock, [&] { return registerDone_ >= ticket; });
}

void Hub::Unregister(std::shared_ptr<websocketConn> c) {
    std::unique_lock lock(mu_);
    uint64_t ticket = ++unregisterPut_;
    unregister_.push_back(std::move(c));
    work_.notify_one();
    taken_.wait(lock, [&] { return unregisterDone_ >= ticket; });
}

void Hub::Broadcast(Document doc) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return broadcast_.size() < broadcastCapacity; });
    broadcast_.push_back(std::move(doc));
    work_.notify_one();
}

size_t Hub::ClientCount() {
    std::lock_guard lock(mu_);
    return clientCount_;
}

void Hub::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        work_.wait(lock, [&] { return !register_.empty() || !unregister_.empty() || !broadcast_.empty(); });
        // No queue has priority: take turns among those that hold something.
        for (;; turn_ = (turn_ + 1) % 3) {
            if (turn_ == 0 && !register_.empty()) {
                clients_.insert(std::move(register_.front()));
                register_.pop_front();
                registerDone_++;
                clientCount_ = clients_.size();
                taken_.notify_all();
                break;
            }
            if (turn_ == 1 && !unregister_.empty()) {
                auto c = std::move(unregister_.front());
                unregister_.pop_front();
                // A connection dropped earlier is gone already and its queue closed.
                if (clients_.erase(c) > 0) c->CloseSend();
                unregisterDone_++;
                clientCount_ = clients_.size();
                taken_.notify_all();
                break;
            }
            if (turn_ == 2 && !broadcast_.empty()) {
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
                clientCount_ = clients_.size();
                break;
            }
        }
        turn_ = (turn_ + 1) % 3;
    }
}

namespace {

// Drains the send queue into the socket until the hub closes the queue or a write fails.
asio::awaitable<void> wsWriteHandler(std::shared_ptr<websocketConn> c) {
    std::vector<Document> batch;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
        {
            std::lock_guard lock(c->sendMu);
            if (c->send.empty() && c->sendClosed) break;
            if (c->send.empty()) c->writerWaiting = true;
            batch.swap(c->send);
        }
        if (batch.empty()) {
            boost::system::error_code ec;
            co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        // Everything queued goes out in one write, each document its own frame.
        buffers.clear();
        for (const auto& doc : batch) buffers.emplace_back(asio::buffer(*doc));
        boost::system::error_code ec;
        co_await asio::async_write(c->conn, buffers, asio::redirect_error(asio::use_awaitable, ec));
        batch.clear();
        if (ec) break;
    }
    boost::system::error_code ignored;
    c->conn.shutdown(tcp::socket::shutdown_both, ignored);
    c->conn.close(ignored);
}

// Watches the client side only to notice the end. Client bytes are discarded through a scratch
// buffer shared by the thread, so an idle connection holds no read buffer at all.
asio::awaitable<void> wsReadHandler(std::shared_ptr<websocketConn> c, std::string leftover) {
    thread_local char scratch[4096];
    bool phase2 = false;
    size_t lineLen = 0;  // bytes of the current line, counted up to 2
    bool lineStartsWithCR = false;
    auto scan = [&](const char* p, size_t n) {
        for (size_t i = 0; i < n && !phase2; i++) {
            if (p[i] == '\n') {
                // A line of exactly CR LF ends the handshake's headers; after it nothing is logged.
                if (lineLen == 1 && lineStartsWithCR) phase2 = true;
                lineLen = 0;
            } else {
                if (lineLen == 0) lineStartsWithCR = p[i] == '\r';
                lineLen = std::min<size_t>(lineLen + 1, 2);
            }
        }
    };
    scan(leftover.data(), leftover.size());
    leftover = {};
    boost::system::error_code ec;
    for (;;) {
        co_await c->conn.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        size_t n = c->conn.read_some(asio::buffer(scratch), ec);
        if (ec == asio::error::would_block) continue;
        if (ec) break;
        scan(scratch, n);
    }
    if (!phase2 && ec != asio::error::eof) {
        std::string cause = ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor
                                ? "use of closed network connection"
                                : ec.message();
        Log("ws", "read error: read tcp: " + cause);
    }
    getHub().Unregister(c);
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
        asio::co_spawn(c->conn.get_executor(), wsWriteHandler(c), asio::detached);
        co_await wsReadHandler(std::move(c), std::move(leftover));
    };
    return r;
}

void Server::broadcastState(const logik::Scoreboard& sb) { getHub().Broadcast(NewDocument(StateDocument(sb))); }

}  // namespace tallyboard::httpapi
