// What the responder says: the service's records, the probe, announcement and goodbye
// messages, and the reply rules for incoming queries. No sockets here.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "internal/mdns/wire.hpp"

namespace tallyboard::mdns {

inline constexpr uint32_t kServiceTTL = 3200;
inline constexpr uint32_t kHostTTL = 120;
// Questions of one query that are looked at; the rest are ignored. A 9000-byte query can
// carry about 1,500 questions, ordinary ones carry a few.
inline constexpr size_t kMaxQuestions = 64;

// The one registered service instance, with the addresses of one link, and which of its names
// are claimed there (a name is answered for only once it is).
struct Service {
    Name serviceName;      // _tallyboard._tcp.local.
    Name instanceName;     // <instance>._tallyboard._tcp.local.
    Name enumerationName;  // _services._dns-sd._udp.local.
    Name hostName;         // <host>.local.
    uint16_t port = 0;
    std::string txt;  // TXT rdata: length-prefixed strings
    std::vector<std::array<uint8_t, 4>> ipv4;
    std::vector<std::array<uint8_t, 16>> ipv6;
    bool hostClaimed = true;
    bool instanceClaimed = true;
};

// The probe for the host name (its address records proposed) or for the instance (SRV and TXT).
Message HostProbeMessage(const Service& s);
Message ProbeMessage(const Service& s);
Message AnnouncementMessage(const Service& s);
Message GoodbyeMessage(const Service& s);

// The answer to one query: one message for the asker's address and port, one for the groups.
// A message without answers is not sent.
struct Replies {
    Message unicast;
    Message multicast;
};

// Answers the questions that name one of our claimed names, each name once per way of sending,
// merged into one message per way with every record at most once. Nothing for a response or a
// question whose known answers already hold our record. A probe is answered like any query.
Replies Answer(const Service& s, const Message& query);

// The same record whatever its TTL and cache-flush bit.
bool SameRecord(const Record& a, const Record& b);

// When each record was last multicast on one interface, so that none goes out there more often
// than once an interval (a second; a quarter of one for the answers to probes) however many
// queries ask for it.
class MulticastLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kInterval = std::chrono::seconds(1);

    explicit MulticastLog(Clock::duration interval = kInterval) : interval_(interval) {}

    // Leaves out of `m` the records multicast less than the interval before `now` and notes the rest
    // as sent at `now`. False, and nothing noted, when no answer is left to send.
    bool Admit(Message& m, Clock::time_point now);

    // Notes every record of `m` as sent at `now`: for the announcements, which always go out.
    void Note(const Message& m, Clock::time_point now);

private:
    Clock::duration interval_;
    // One entry per record of ours, so the list stays as short as the service's record set.
    std::vector<std::pair<Record, Clock::time_point>> sent_;
};

}  // namespace tallyboard::mdns
