#include "internal/mdns/mdns.hpp"

#include <net/if.h>

#include <vector>

#include "internal/base/log.hpp"
#include "internal/mdns/responder.hpp"

namespace tallyboard::mdns {
namespace {

const std::string kServiceType = "_tallyboard._tcp";
const std::string kDomain = "local.";

}  // namespace

Server::Server(std::unique_ptr<Responder> registration) : server(std::move(registration)) {}

Server::~Server() = default;

void Server::Stop() {
    if (!server) return;
    server->Shutdown();
    server.reset();
}

Result<std::unique_ptr<Server>> NewServer(const std::string& instance, int64_t port) {
    Result<std::vector<NetInterface>> all = ListInterfaces();
    if (!all) return Fail(Error::Wrap("failed to get network interfaces", all.error()));
    std::vector<NetInterface> kept;
    for (NetInterface& ifc : *all) {
        if ((ifc.flags & IFF_UP) != 0 && (ifc.flags & IFF_LOOPBACK) == 0) kept.push_back(std::move(ifc));
    }
    if (kept.empty()) return Fail(Error("no suitable network interfaces found"));

    std::string txt = "port=" + std::to_string(port);
    Result<std::unique_ptr<Responder>> registration = Register(instance, kServiceType, kDomain, port, {txt}, kept);
    if (!registration) return Fail(Error::Wrap("failed to register mDNS service", registration.error()));
    Log("mdns", "Registered mDNS service: " + instance + "." + kServiceType + ".local. on port " + std::to_string(port));
    return std::make_unique<Server>(std::move(*registration));
}

}  // namespace tallyboard::mdns
