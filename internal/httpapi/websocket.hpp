// The live channel: the hub that fans every change out, and the push-only WebSocket connections.
#pragma once

#include <boost/asio/buffer.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/httpapi/router.hpp"
#include "internal/logik/owner.hpp"

namespace tallyboard::httpapi {

// One state document as a complete WebSocket text frame; every connection sends these same bytes,
// and the state request serves the document inside it.
using Document = logik::Document;

constexpr size_t sendCapacity = 256;
constexpr size_t broadcastCapacity = 256;

// The header of one unmasked, unfragmented text frame carrying `length` bytes.
std::string FrameHeader(uint64_t length);

// Builds the frame of one state document.
Document NewDocument(std::string_view stateDocument);
// The state document inside a frame.
std::string_view DocumentText(std::string_view frame);

// The handshake's accept value: Base64 of the SHA-1 of the key followed by the protocol's GUID.
std::string AcceptValue(std::string_view key);

struct websocketConn : std::enable_shared_from_this<websocketConn> {
    explicit websocketConn(tcp::socket s) : conn(std::move(s)) {}

    tcp::socket conn;  // read by the reader, written and closed by the writer; both on the socket's own thread

    // The send queue: filled by the hub without waiting, drained by the writer, closed only by the hub.
    std::mutex sendMu;
    std::vector<Document> send;
    bool sendClosed = false;
    // The writer has nothing to write and no write pending: the hub's next put or close wakes it.
    // An idle writer holds no coroutine or timer, which keeps an idle connection small.
    bool writerIdle = false;

    // The writer's own, on the socket's thread: the documents of the write in progress.
    std::vector<Document> writing;
    std::vector<boost::asio::const_buffer> buffers;

    // Hub side: puts without waiting; false when the queue is full. Closes the queue.
    bool TrySend(const Document& doc);
    void CloseSend();
};

class Hub {
public:
    // Hand-offs: each returns once the hub task has taken the connection and done its step.
    void Register(std::shared_ptr<websocketConn> c);
    void Unregister(std::shared_ptr<websocketConn> c);
    // Waits while broadcastCapacity documents are already waiting.
    void Broadcast(Document doc);

    // For tests: how many connections currently receive documents.
    size_t ClientCount();

private:
    friend Hub& getHub();
    Hub() = default;
    void run();
    void handOff(std::deque<std::shared_ptr<websocketConn>>& queue, uint64_t& put, const uint64_t& done,
                 std::shared_ptr<websocketConn> c);

    std::mutex mu_;  // guards the queues below and the counters
    std::condition_variable work_, room_, taken_;
    std::deque<std::shared_ptr<websocketConn>> register_, unregister_;
    std::deque<Document> broadcast_;
    uint64_t registerPut_ = 0, registerDone_ = 0, unregisterPut_ = 0, unregisterDone_ = 0;
    unsigned turn_ = 0;

    std::unordered_set<std::shared_ptr<websocketConn>> clients_;  // only the hub task touches it
    size_t clientCount_ = 0;                                     // a copy of its size for readers, under mu_
};

// The one hub of the process, created with its task on first use.
Hub& getHub();

// Puts a change's document into the hub's broadcast queue.
void broadcastState(const Document& doc);

}  // namespace tallyboard::httpapi
