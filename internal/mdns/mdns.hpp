// Announces the HTTP service on the local network by multicast DNS / DNS-SD.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.hpp"

namespace tallyboard::mdns {

class Responder;

class Server {
public:
    explicit Server(std::unique_ptr<Responder> registration);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // Withdraws the service (goodbye), stops answering and closes the sockets. Does nothing
    // when there is no registration, so a second call is harmless.
    void Stop();

private:
    std::unique_ptr<Responder> server;  // the registration; empty means nothing to stop
};

// Registers "<instance>._tallyboard._tcp.local." with the port on every interface that is up
// and not a loopback, and logs the registration.
Result<std::unique_ptr<Server>> NewServer(const std::string& instance, int64_t port);

}  // namespace tallyboard::mdns
