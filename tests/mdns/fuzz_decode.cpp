// libFuzzer target for the receive path: every datagram is decoded and, when it decodes,
// answered and the replies encoded, and handed to a responder that holds its names, as from a
// responder's port and as from a one-shot asker's, as the responder does with packets from the
// network.
#include <cstddef>
#include <cstdint>

#include "internal/mdns/machine.hpp"
#include "internal/mdns/records.hpp"
#include "internal/mdns/wire.hpp"

namespace {

using namespace tallyboard::mdns;
using MachineClock = Machine::Clock;

Service makeService() {
    Service s;
    s.serviceName = *NameFromDotted("_tallyboard._tcp.local.");
    s.instanceName = *MakeName({"Board", "_tallyboard", "_tcp", "local"});
    s.enumerationName = *NameFromDotted("_services._dns-sd._udp.local.");
    s.hostName = *NameFromDotted("vm.local.");
    s.port = 3000;
    s.txt = std::string("\x09port=3000", 10);
    s.ipv4 = {{192, 0, 2, 1}};
    s.ipv6 = {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    return s;
}

// A responder that has claimed its names on one link, at time zero plus a few seconds.
Machine claimed(MachineClock::time_point& now) {
    Machine m(makeService(), "Board", "vm", 1);
    NetInterface link{1, "eth0", 1, {{boost::asio::ip::make_address("192.0.2.1"), boost::asio::ip::make_address("255.255.255.0")}}};
    m.SetInterfaces(now, {link});
    while (auto next = m.NextWake()) {
        now = *next;
        m.Tick(now);
    }
    m.TakeSends();
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Service service = makeService();
    auto message = Decode({data, size});
    if (!message) return 0;
    Replies replies = Answer(service, *message);
    // Our own replies always encode, whatever the query asked.
    if (!Encode(replies.unicast) || !Encode(replies.multicast)) __builtin_trap();
    Encode(*message);
    for (uint16_t port : {5353, 40000}) {
        MachineClock::time_point now{};
        Machine m = claimed(now);
        m.Receive(now, 1, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("192.0.2.9"), port), *message);
        m.Tick(now);
        for (const Send& s : m.TakeSends()) {
            if (!Encode(s.message)) __builtin_trap();
        }
    }
    return 0;
}
