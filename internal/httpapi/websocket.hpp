// The live channel: the hub that fans every change out, and the push-only WebSocket connections.
// It needs only the router's request and reply and the change pipeline's document; the HTTP
// service routes "/ws" here and hands each change's document to broadcastState.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpapi/router.hpp"
#include "internal/logik/owner.hpp"

namespace tallyboard::httpapi {

// One state document as a complete WebSocket text frame; every connection sends these same bytes,
// and the state request serves the document inside it.
using Document = logik::Document;

// The most a page may owe: the unsent bytes of the documents queued for it, the rest of the one
// being written included. A page past it has stopped reading and is closed rather than waited for.
constexpr size_t sendLimit = 1 << 20;

// The header of one unmasked, unfragmented text frame carrying `length` bytes.
std::string FrameHeader(uint64_t length);

// Builds the frame of one state document.
Document NewDocument(std::string_view stateDocument);
// The state document inside a frame.
std::string_view DocumentText(std::string_view frame);

// The handshake's accept value: Base64 of the SHA-1 of the key followed by the protocol's GUID.
std::string AcceptValue(std::string_view key);

struct websocketConn;  // one upgraded connection, in websocket.cpp
struct hubShard;       // the connections of one I/O thread, in websocket.cpp

// Each I/O thread owns the connections accepted on it (its shard; one thread runs each I/O
// context). The hub hands every document to each shard once; the shard's thread writes it to its
// connections itself.
class Hub {
public:
    // Never waits for a page: queues the document for each shard and wakes its thread.
    void Broadcast(Document doc);
    // On the connection's own thread: from now on it gets every document broadcast after this.
    void Register(const std::shared_ptr<websocketConn>& c);
    // On the connection's own thread: it gets nothing more.
    void Unregister(const std::shared_ptr<websocketConn>& c);

    // For tests: how many connections currently receive documents.
    size_t ClientCount();

private:
    friend Hub& getHub();
    Hub() = default;
    void drain(const std::shared_ptr<hubShard>& s);

    std::mutex mu_;          // guards everything below and each shard's inbox
    uint64_t sequence_ = 0;  // the number of the last document broadcast
    std::vector<std::shared_ptr<hubShard>> shards_;  // the threads that hold connections
    size_t clientCount_ = 0;
};

// The one hub of the process, created on first use.
Hub& getHub();

// Hands a change's document to the hub.
void broadcastState(const Document& doc);

// The handler of "/ws": answers the handshake and takes the connection over.
Reply wsHandler(const Request& req);

}  // namespace tallyboard::httpapi
