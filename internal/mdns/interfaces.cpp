/*
 * Lists the machine's interfaces through getifaddrs, merging the kernel's per-address entries into
 * one NetInterface per name in first-seen order and converting each IPv4 or IPv6 address and
 * netmask into Boost.Asio addresses; Kept then picks those that are up and not loopback.
 */
#include "internal/mdns/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

namespace tallyboard::mdns {
namespace {

// A null pointer or another family, such as a link-layer entry, yields nothing so the caller skips
// it; IPv4 is converted to host byte order, IPv6 keeps its scope id.
std::optional<boost::asio::ip::address> fromSockaddr(const sockaddr* sa) {
    if (sa == nullptr) return std::nullopt;
    if (sa->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
        return boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    }
    if (sa->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        boost::asio::ip::address_v6::bytes_type bytes;
        std::copy_n(sin6->sin6_addr.s6_addr, bytes.size(), bytes.begin());
        return boost::asio::ip::address_v6(bytes, sin6->sin6_scope_id);
    }
    return std::nullopt;
}

}  // namespace

bool Kept(const NetInterface& ifc) { return (ifc.flags & IFF_UP) != 0 && (ifc.flags & IFF_LOOPBACK) == 0; }

Result<std::vector<NetInterface>> ListInterfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return Fail(Error::System("getifaddrs", errno));
    // Frees the list on every return path.
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
    std::vector<NetInterface> out;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // Each address comes as its own entry, so a name seen before adds to that interface; one
        // with no usable address stays listed with no addresses.
        auto it = std::find_if(out.begin(), out.end(), [a](const NetInterface& n) { return n.name == a->ifa_name; });
        if (it == out.end()) {
            it = out.insert(out.end(), NetInterface{::if_nametoindex(a->ifa_name), a->ifa_name, a->ifa_flags, {}});
        }
        std::optional<boost::asio::ip::address> address = fromSockaddr(a->ifa_addr);
        if (!address) continue;
        // Without a netmask the network is the address alone.
        std::optional<boost::asio::ip::address> netmask = fromSockaddr(a->ifa_netmask);
        // A netmask of the other family is replaced too, with the all-ones mask of the address's
        // family.
        if (!netmask || netmask->is_v4() != address->is_v4()) {
            netmask = address->is_v4() ? boost::asio::ip::address(boost::asio::ip::address_v4::broadcast())
                                       : boost::asio::ip::make_address_v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
        }
        it->addresses.push_back(NetAddress{*address, *netmask});
    }
    return out;
}

}  // namespace tallyboard::mdns
