// The responder's rules about time and names, without sockets or a clock: claiming the host
// name and then the instance by probing, the tie-break of simultaneous probes, renaming after a
// conflict, defending what we hold, announcing on each link, and answering on the link a query
// came in on. The caller feeds it the time, the interface list and what arrives, and sends what
// it asks for; `NextWake` says when it next has something to do.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "internal/mdns/interfaces.hpp"
#include "internal/mdns/records.hpp"

namespace tallyboard::mdns {

// mDNS's own port: queries from any other are one-shot (legacy) queries.
constexpr uint16_t kPort = 5353;

// One message to send on one link: to an asker (`to`) or to the link's groups.
struct Send {
    unsigned link = 0;
    std::optional<boost::asio::ip::udp::endpoint> to;
    Message message;
    const char* what = nullptr;  // "probe", "announcement", "goodbye": failures to send these are logged
};

// Whether the interface has an address that an A or AAAA record would carry.
bool HasRecordAddress(const NetInterface& ifc);

class Machine {
public:
    using Clock = MulticastLog::Clock;
    static constexpr auto kProbeInterval = std::chrono::milliseconds(250);
    static constexpr int kProbes = 3;

    // `names` holds the service's names (the instance and host ones as first proposed), port and
    // TXT; `instance` and `host` are the texts those names were made of ("tallyboard", "scorebox").
    Machine(Service names, std::string instance, std::string host, uint32_t seed);

    // The machine's interfaces as listed now, the ones that cannot carry mDNS already left out.
    // A link that is new or gets its first address is probed, one whose addresses changed is
    // announced again, one gone is forgotten.
    void SetInterfaces(Clock::time_point now, const std::vector<NetInterface>& interfaces);

    // A message that came in on link `link` from `from`.
    void Receive(Clock::time_point now, unsigned link, const boost::asio::ip::udp::endpoint& from,
                 const Message& m);

    // Sends what is due at `now`.
    void Tick(Clock::time_point now);

    // When Tick next has something to do; nullopt while nothing is planned.
    std::optional<Clock::time_point> NextWake() const;

    // What to send, and the lines to log, since the last call.
    std::vector<Send> TakeSends();
    std::vector<std::string> TakeNotes();

    // The goodbye on every link where the service was announced.
    std::vector<Send> Goodbye() const;

    // The names as now proposed or held, for the logs and for tests.
    const Service& Names() const { return names_; }
    // Whether both names are claimed on the link.
    bool Claimed(unsigned link) const;

private:
    enum class Stage { kNone, kHost, kInstance };

    struct Link {
        unsigned index = 0;
        std::vector<std::array<uint8_t, 4>> ipv4;
        std::vector<std::array<uint8_t, 16>> ipv6;
        bool host = false;      // the host name is claimed here
        bool instance = false;  // the instance too; then it is announced and answered for here
        int announcementsLeft = 0;
        Clock::time_point nextAnnouncement{};
        MulticastLog sent;
        MulticastLog defended{kProbeInterval};
    };

    Service forLink(const Link& l) const;
    Link* find(unsigned index);
    bool inClaim(const Link& l) const;
    void startStage(Stage stage, Clock::time_point first);
    void startClaimIfNeeded(Clock::time_point first);
    Clock::time_point afterConflict(Clock::time_point now);
    void conflict(Clock::time_point now, bool host);
    void backToProbing(Clock::time_point now, bool host);
    void rename(bool host);
    void checkResponse(Clock::time_point now, Link& l, const Message& m);
    void checkProbe(Clock::time_point now, const Link& l, const Message& m);
    void answer(Clock::time_point now, Link& l, const boost::asio::ip::udp::endpoint& from, const Message& m);
    bool ownAddress(const std::string& data) const;

    Service names_;
    std::string instanceBase_, hostBase_;
    int instanceNumber_ = 1, hostNumber_ = 1;
    std::vector<Link> links_;
    std::set<std::string> own_;  // every address of the links in use, as record data

    Stage stage_ = Stage::kNone;
    int probesSent_ = 0;
    Clock::time_point nextProbe_{};
    std::vector<Clock::time_point> conflicts_;  // the recent ones, for the rate limit

    std::mt19937 rng_;
    std::vector<Send> out_;
    std::vector<std::string> notes_;
};

}  // namespace tallyboard::mdns
