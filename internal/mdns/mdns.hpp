// Announces the HTTP service on the local network by multicast DNS / DNS-SD.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.hpp"

namespace tallyboard::mdns {

class Responder;

class Server {
public:
    Server(std::unique_ptr<Responder> registration, std::optional<Error> waiting);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // Withdraws the service (goodbye), stops answering and closes the sockets. Does nothing
    // when there is no registration, so a second call is harmless.
    void Stop();

    // Why nothing can be announced yet: no interface was up, or none had an address, at start.
    // The responder comes up by itself once one does.
    const std::optional<Error>& Waiting() const { return waiting; }

private:
    std::unique_ptr<Responder> server;  // the registration; empty means nothing to stop
    std::optional<Error> waiting;
};

// Registers "<instance>._tallyboard._tcp.local." with the port on every interface that is up
// and not a loopback, now and as they come and go, and logs the registration.
Result<std::unique_ptr<Server>> NewServer(const std::string& instance, int64_t port);

}  // namespace tallyboard::mdns
