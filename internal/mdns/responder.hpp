// The multicast DNS responder: one registered service instance on the kept interfaces, as they
// come and go. It runs on its own io_context and thread: a receiving loop per address family,
// the interface watcher and the machine's timer. Every socket is touched only on that thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/mdns/interfaces.hpp"

namespace tallyboard::mdns {

class Responder {
public:
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    // Sends the goodbye, stops answering, closes the sockets and returns once the receiving
    // loops have ended. Later calls do nothing.
    void Shutdown();

    struct Impl;

    explicit Responder(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Registers the instance and starts the responder on the given interfaces as listed at start;
// it follows their changes from then on. Fails with the responder's reason ("Missing port",
// "No supported interface", ...) and then leaves nothing running.
Result<std::unique_ptr<Responder>> Register(const std::string& instance, const std::string& service,
                                            const std::string& domain, int64_t port,
                                            const std::vector<std::string>& txt,
                                            const std::vector<NetInterface>& interfaces);

}  // namespace tallyboard::mdns
