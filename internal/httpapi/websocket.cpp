// Hand-written on purpose: this push-only channel needs only the handshake reply and text frames.
#include "internal/httpapi/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <span>

#include "internal/base/log.hpp"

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

// One upgraded connection. Everything in it belongs to the connection's I/O thread.
struct websocketConn {
    explicit websocketConn(tcp::socket s) : conn(std::move(s)) {}

    tcp::socket conn;
    hubShard* shard = nullptr;  // while registered
    uint32_t slot = 0;          // its place in the shard's pages
    // What the socket has not taken yet, in order; the first from `offset` on. Empty while the
    // page keeps up, which is nearly always: then documents go straight to the socket.
    std::vector<Document> queue;
    size_t offset = 0;
    size_t owed = 0;       // unsent bytes in `queue`
    bool leaving = false;  // unregistered: closed once the queue is written
    bool dropped = false;  // closed for owing more than sendLimit
};

struct hubShard {
    hubShard(asio::any_io_executor e, const asio::execution_context* c) : ex(std::move(e)), context(c) {}

    const asio::any_io_executor ex;
    const asio::execution_context* const context;
    // Under the hub's lock: the documents the thread has yet to write, numbered from inboxFirst on,
    // and whether the thread has been woken for them.
    std::vector<Document> inbox;
    uint64_t inboxFirst = 0;
    bool woken = false;
    // The thread's own: its registered pages, in one array, so that a document's pass over them
    // touches little memory besides the sockets' own while every page keeps up.
    struct page {
        int fd;          // -1 once closed; the end of its reader then removes it
        bool owes;       // documents wait in the connection's queue for the socket
        uint64_t since;  // the number of the last document broadcast before it registered
        std::shared_ptr<websocketConn> conn;
    };
    std::vector<page> pages;
    std::vector<Document> batch;
};

namespace {

// Writes as much of the documents as the socket takes without waiting, the first from `offset` on.
ssize_t sendSome(int fd, std::span<const Document> docs, size_t offset) {
    constexpr int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
    if (docs.size() == 1) return ::send(fd, docs[0]->data() + offset, docs[0]->size() - offset, flags);
    iovec iov[64];
    size_t n = std::min(docs.size(), std::size(iov));
    for (size_t i = 0; i < n; i++) {
        size_t skip = i == 0 ? offset : 0;
        iov[i] = {const_cast<char*>(docs[i]->data() + skip), docs[i]->size() - skip};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    return ::sendmsg(fd, &msg, flags);
}

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// The connection's entry among its thread's pages, while it is registered.
hubShard::page* pageOf(const websocketConn& c) { return c.shard ? &c.shard->pages[c.slot] : nullptr; }

void release(websocketConn& c) {
    c.queue = {};
    c.offset = c.owed = 0;
    if (auto* p = pageOf(c)) p->owes = false;
}

// Closes the socket, which also ends the reader's wait, and lets go of what was queued.
void closeSocket(websocketConn& c) {
    release(c);
    if (auto* p = pageOf(c)) p->fd = -1;
    boost::system::error_code ignored;
    c.conn.close(ignored);
}

// The end after a failed write or a goodbye: an orderly close.
void closeConn(websocketConn& c) {
    boost::system::error_code ignored;
    c.conn.shutdown(tcp::socket::shutdown_both, ignored);
    closeSocket(c);
}

// A page that owes more than sendLimit has stopped reading: it is reset at once, so that its
// descriptor and what the kernel still holds for it go too. The reader's end unregisters it.
void drop(websocketConn& c) {
    Log("ws", "page dropped: more than " + std::to_string(sendLimit) + " bytes unsent");
    c.dropped = true;
    boost::system::error_code ignored;
    c.conn.set_option(asio::socket_base::linger(true, 0), ignored);
    closeSocket(c);
}

void flush(const std::shared_ptr<websocketConn>& c, boost::system::error_code ec);

void waitWritable(const std::shared_ptr<websocketConn>& c) {
    c->conn.async_wait(tcp::socket::wait_write, [c](boost::system::error_code ec) { flush(c, ec); });
}

// The socket has room again: writes what is queued until it is full again or the queue is empty.
void flush(const std::shared_ptr<websocketConn>& c, boost::system::error_code ec) {
    if (ec || !c->conn.is_open()) return;  // closed meanwhile
    while (!c->queue.empty()) {
        ssize_t n = sendSome(c->conn.native_handle(), c->queue, c->offset);
        if (n < 0) {
            if (wouldBlock()) return waitWritable(c);
            return closeConn(*c);
        }
        c->owed -= static_cast<size_t>(n);
        size_t written = c->offset + static_cast<size_t>(n), done = 0;
        for (; done < c->queue.size() && written >= c->queue[done]->size(); done++) written -= c->queue[done]->size();
        c->queue.erase(c->queue.begin(), c->queue.begin() + static_cast<ptrdiff_t>(done));
        c->offset = written;
    }
    release(*c);  // an idle connection keeps no queue capacity
    if (c->leaving) closeConn(*c);
}

// Writes documents to a page: straight to the socket while the page owes nothing, otherwise behind
// what it owes. Past sendLimit the page is dropped.
void deliver(hubShard::page& p, std::span<const Document> docs) {
    size_t written = 0;
    if (!p.owes) {
        ssize_t n = sendSome(p.fd, docs, 0);
        if (n < 0 && !wouldBlock()) return closeConn(*p.conn);
        written = n < 0 ? 0 : static_cast<size_t>(n);
        while (!docs.empty() && written >= docs.front()->size()) {
            written -= docs.front()->size();
            docs = docs.subspan(1);
        }
        if (docs.empty()) return;  // the usual case
    }
    websocketConn& c = *p.conn;
    if (!p.owes) c.offset = written;
    for (const auto& doc : docs) {
        c.queue.push_back(doc);
        c.owed += doc->size();
    }
    c.owed -= written;
    if (c.owed > sendLimit) return drop(c);
    if (!p.owes) waitWritable(p.conn);
    p.owes = true;
}

// The reader's end: the page gets nothing more, and the connection closes once what it was sent is written.
void goodbye(const std::shared_ptr<websocketConn>& c) {
    getHub().Unregister(c);
    if (!c->conn.is_open()) return;
    if (c->queue.empty()) return closeConn(*c);
    c->leaving = true;
}

}  // namespace

Hub& getHub() {
    static Hub* hub = new Hub();  // lives until the process ends
    return *hub;
}

void Hub::Broadcast(Document doc) {
    std::vector<std::shared_ptr<hubShard>> wake;
    {
        std::lock_guard lock(mu_);
        sequence_++;
        for (const auto& s : shards_) {
            if (s->inbox.empty()) s->inboxFirst = sequence_;
            s->inbox.push_back(doc);
            if (!s->woken) {
                s->woken = true;
                wake.push_back(s);
            }
        }
    }
    for (auto& s : wake) asio::post(s->ex, [this, s] { drain(s); });
}

// On the shard's thread: every document handed to it since it was last woken, to each of its pages.
void Hub::drain(const std::shared_ptr<hubShard>& s) {
    uint64_t first;
    {
        std::lock_guard lock(mu_);
        s->batch.swap(s->inbox);
        first = s->inboxFirst;
        s->woken = false;
    }
    for (auto& p : s->pages) {
        if (p.fd < 0) continue;  // closed; its reader has yet to see it
        size_t skip = p.since >= first ? p.since + 1 - first : 0;  // those broadcast before it registered
        if (skip < s->batch.size()) deliver(p, std::span<const Document>(s->batch).subspan(skip));
    }
    s->batch.clear();
}

void Hub::Register(const std::shared_ptr<websocketConn>& c) {
    auto ex = c->conn.get_executor();
    const asio::execution_context* context = &asio::query(ex, asio::execution::context);
    std::lock_guard lock(mu_);
    auto it = std::find_if(shards_.begin(), shards_.end(), [&](const auto& s) { return s->context == context; });
    if (it == shards_.end()) it = shards_.insert(it, std::make_shared<hubShard>(ex, context));
    hubShard& s = **it;
    c->shard = &s;
    c->slot = static_cast<uint32_t>(s.pages.size());
    s.pages.push_back({c->conn.native_handle(), false, sequence_, c});
    clientCount_++;
}

void Hub::Unregister(const std::shared_ptr<websocketConn>& c) {
    hubShard* s = std::exchange(c->shard, nullptr);
    if (!s) return;
    auto& pages = s->pages;
    std::swap(pages[c->slot], pages.back());
    pages[c->slot].conn->slot = c->slot;
    pages.pop_back();
    std::lock_guard lock(mu_);
    clientCount_--;
    // A thread without pages is no longer woken; the shard goes with its last page.
    if (pages.empty()) std::erase_if(shards_, [s](const auto& shard) { return shard.get() == s; });
}

size_t Hub::ClientCount() {
    std::lock_guard lock(mu_);
    return clientCount_;
}

namespace {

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
        // A dropped page was logged as such; a failed read of its own is not what ended it.
        if (!phase2 && ec != asio::error::eof && !c->dropped) {
            std::string cause = ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor
                                    ? "use of closed network connection"
                                    : ec.message();
            Log("ws", "read error: read tcp: " + cause);
        }
        goodbye(c);
    }
};

void wsReadHandler(std::shared_ptr<websocketConn> c, const std::string& leftover) {
    wsReader reader{std::move(c)};
    reader.scan(leftover.data(), leftover.size());
    auto& conn = reader.c->conn;
    conn.async_wait(tcp::socket::wait_read, std::move(reader));
}

}  // namespace

Reply wsHandler(const Request& req) {
    std::string_view key = req.header("Sec-WebSocket-Key");
    if (key.empty()) {
        Log("ws", "upgrade failed: missing Sec-WebSocket-Key");
        return Reply{};
    }
    Reply r;
    r.takeover = [accept = AcceptValue(key)](tcp::socket socket, std::string leftover) -> asio::awaitable<void> {
        std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
        boost::system::error_code ignored;  // a dead connection shows itself in the reader and the writes
        co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ignored));
        socket.non_blocking(true, ignored);
        auto c = std::make_shared<websocketConn>(std::move(socket));
        getHub().Register(c);
        // The reader goes on as a chain of waits on this thread after this coroutine ends: held
        // for the life of the connection, its frames and the HTTP server's would be most of what
        // an idle connection costs.
        wsReadHandler(std::move(c), leftover);
    };
    return r;
}

void broadcastState(const Document& doc) { getHub().Broadcast(doc); }

}  // namespace tallyboard::httpapi
