// libFuzzer target for the receive path: every datagram is decoded and, when it decodes,
// answered and the replies encoded, as the responder does with packets from the network.
#include <cstddef>
#include <cstdint>

#include "internal/mdns/records.hpp"
#include "internal/mdns/wire.hpp"

namespace {

using namespace tallyboard::mdns;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Service service = makeService();
    auto message = Decode({data, size});
    if (!message) return 0;
    Replies replies = Answer(service, *message);
    // Our own replies always encode, whatever the query asked.
    if (!Encode(replies.unicast) || !Encode(replies.multicast)) __builtin_trap();
    Encode(*message);
    return 0;
}
