/*
 * Starts the service's responder and wraps it in a Server that owns it until Stop. NewServer lists
 * the interfaces once and works out why nothing can be announced yet, without failing on it. It
 * then hands the list, the port and a single TXT string to Register. Only a failed listing or a
 * failed registration comes back as an error.
 */
#include "internal/mdns/mdns.hpp"

#include <algorithm>
#include <vector>

#include "internal/base/log.hpp"
#include "internal/mdns/machine.hpp"
#include "internal/mdns/responder.hpp"

namespace tallyboard::mdns {
namespace {

const std::string kServiceType = "_tallyboard._tcp";
const std::string kDomain = "local.";

}  // namespace

Server::Server(std::unique_ptr<Responder> registration, std::optional<Error> waiting)
    : server(std::move(registration)), waiting(std::move(waiting)) {}

Server::~Server() = default;

void Server::Stop() {
    if (!server) return;
    server->Shutdown();
    server.reset();
}

Result<std::unique_ptr<Server>> NewServer(const std::string& instance, int64_t port) {
    Result<std::vector<NetInterface>> all = ListInterfaces();
    if (!all) return Fail(Error::Wrap("failed to get network interfaces", all.error()));
    // No usable interface yet (Wi-Fi not associated, no lease) is said at start, not fatal.
    std::optional<Error> waiting;
    // The first test that holds sets the reason: no interface passes Kept at all, or none that
    // passes also has an address for an A or AAAA record.
    if (std::none_of(all->begin(), all->end(), Kept)) {
        waiting = Error("no suitable network interfaces found");
    } else if (std::none_of(all->begin(), all->end(), [](const NetInterface& n) { return Kept(n) && HasRecordAddress(n); })) {
        waiting = Error::Wrap("failed to register mDNS service", Error("Could not determine host IP addresses"));
    }

    // For port 8080 the TXT string is "port=8080", which Register prefixes with its length to make
    // the TXT rdata.
    std::string txt = "port=" + std::to_string(port);
    Result<std::unique_ptr<Responder>> registration = Register(instance, kServiceType, kDomain, port, {txt}, *all);
    if (!registration) return Fail(Error::Wrap("failed to register mDNS service", registration.error()));
    Log("mdns", "Registered mDNS service: " + instance + "." + kServiceType + ".local. on port " + std::to_string(port));
    return std::make_unique<Server>(std::move(*registration), std::move(waiting));
}

}  // namespace tallyboard::mdns
