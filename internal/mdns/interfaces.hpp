// The machine's network interfaces with their flags and addresses, as the kernel lists them now.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "internal/base/error.hpp"

namespace tallyboard::mdns {

// One address of an interface; its link's network is the address masked by the netmask.
struct NetAddress {
    boost::asio::ip::address address;
    boost::asio::ip::address netmask;
};

// One entry of the machine's interface list.
struct NetInterface {
    unsigned index = 0;
    std::string name;
    unsigned flags = 0;  // IFF_* flags
    std::vector<NetAddress> addresses;
};

// Up and not a loopback: an interface mDNS may use.
bool Kept(const NetInterface& ifc);

// The interfaces in the system's order.
Result<std::vector<NetInterface>> ListInterfaces();

}  // namespace tallyboard::mdns
