// What the responder says: the service's records, the probe, announcement and goodbye
// messages, and the reply rules for incoming queries. No sockets here.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "internal/mdns/wire.hpp"

namespace tallyboard::mdns {

inline constexpr uint32_t kServiceTTL = 3200;
inline constexpr uint32_t kHostTTL = 120;

// The one registered service instance, with every address of every kept interface.
struct Service {
    Name serviceName;      // _tallyboard._tcp.local.
    Name instanceName;     // <instance>._tallyboard._tcp.local.
    Name enumerationName;  // _services._dns-sd._udp.local.
    Name hostName;         // <host>.local.
    uint16_t port = 0;
    std::string txt;  // TXT rdata: length-prefixed strings
    std::vector<std::array<uint8_t, 4>> ipv4;
    std::vector<std::array<uint8_t, 16>> ipv6;
};

Message ProbeMessage(const Service& s);
Message AnnouncementMessage(const Service& s);
Message GoodbyeMessage(const Service& s);

struct Reply {
    Message message;
    bool unicast = false;  // to the asker's address and port, not to the groups
};

// One reply per question that names one of our names; none for a response, a query with
// an authority section, or a question whose known answers already hold our record.
std::vector<Reply> Answer(const Service& s, const Message& query);

}  // namespace tallyboard::mdns
