// Registers the service like the program does, then waits for SIGINT or SIGTERM and stops it.
// Usage: mdns_driver INSTANCE PORT
#include <csignal>
#include <cstdlib>
#include <string>

#include "internal/base/log.hpp"
#include "internal/mdns/mdns.hpp"

int main(int argc, char** argv) {
    using namespace tallyboard;
    if (argc != 3) {
        Log("driver", "usage: mdns_driver INSTANCE PORT");
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

    auto server = mdns::NewServer(argv[1], std::strtoll(argv[2], nullptr, 10));
    if (!server) {
        Log("init", "mDNS warning: " + server.error().Text());
        return 1;
    }
    if (const auto& waiting = (*server)->Waiting()) Log("init", "mDNS warning: " + waiting->Text());
    int sig = 0;
    sigwait(&signals, &sig);
    (*server)->Stop();
    (*server)->Stop();  // a second Stop finds no registration and does nothing
    Log("driver", "stopped");
    return 0;
}
