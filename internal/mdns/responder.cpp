// The responder's sockets, netlink watcher and timer, which only carry messages to and from
// the machine that holds the rules. Registration checks everything first and opens the sockets
// before any thread starts, so a refusal leaves nothing behind.
#include "internal/mdns/responder.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/log.hpp"
#include "internal/mdns/machine.hpp"

namespace tallyboard::mdns {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

const asio::ip::address_v4 kGroup4 = asio::ip::make_address_v4("224.0.0.251");
const asio::ip::address_v6 kGroup6 = asio::ip::make_address_v6("ff02::fb");
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A kept interface, its addresses as last listed, and the families whose group it joined.
struct Joined {
    unsigned index = 0;
    std::string name;
    std::vector<NetAddress> addresses;
    bool v4 = false;
    bool v6 = false;
};

// One datagram as it arrived: its length, sender and the interface it came in on.
struct Arrival {
    size_t size = 0;
    udp::endpoint from;
    unsigned index = 0;
};

std::string trimDots(std::string_view s) {
    size_t first = s.find_first_not_of('.');
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of('.') - first + 1));
}

std::optional<std::string> machineHostName() {
    std::array<char, 256> buf{};
    if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
    std::string host = trimDots(buf.data());
    if (host.empty()) return std::nullopt;
    return host;
}

// One socket bound to port 5353 of the family, shared with other responders on the machine.
std::optional<udp::socket> openSocket(asio::io_context& io, udp protocol, std::string& why) {
    udp::socket sock(io);
    boost::system::error_code ec;
    sock.open(protocol, ec);
    if (!ec && protocol == udp::v6()) sock.set_option(asio::ip::v6_only(true), ec);
    if (!ec) sock.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) {
        int on = 1;
        if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
            ec.assign(errno, boost::system::generic_category());
        }
    }
    if (!ec) sock.bind(udp::endpoint(protocol, kPort), ec);
    // Every datagram then says which interface it came in on.
    if (!ec) {
        int on = 1;
        bool v4 = protocol == udp::v4();
        if (::setsockopt(sock.native_handle(), v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_PKTINFO : IPV6_RECVPKTINFO,
                         &on, sizeof on) != 0) {
            ec.assign(errno, boost::system::generic_category());
        }
    }
    // RFC 6762 section 11: link-local traffic is sent with the largest hop limit.
    if (!ec) sock.set_option(asio::ip::multicast::hops(255), ec);
    if (ec) {
        why = ec.message();
        return std::nullopt;
    }
    return sock;
}

// A netlink socket told of every change of a link or an address; nullopt, logged, if none can be had.
std::optional<asio::posix::stream_descriptor> openNetlink(asio::io_context& io) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        Log("mdns", "Failed to watch network interfaces: " + Error::System("netlink", errno).Text());
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    return asio::posix::stream_descriptor(io, fd);
}

boost::system::error_code join4(udp::socket& sock, unsigned index) {
    ip_mreqn req{};
    req.imr_multiaddr.s_addr = htonl(kGroup4.to_uint());
    req.imr_ifindex = static_cast<int>(index);
    if (::setsockopt(sock.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
        return {errno, boost::system::generic_category()};
    }
    return {};
}

boost::system::error_code join6(udp::socket& sock, unsigned index) {
    boost::system::error_code ec;
    sock.set_option(asio::ip::multicast::join_group(kGroup6, index), ec);
    return ec;
}

// The next waiting datagram, without blocking; nullopt when none is waiting.
std::optional<Arrival> receive(udp::socket& sock, std::span<uint8_t> buf) {
    Arrival got;
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) std::array<char, 256> control{};
    msghdr msg{};
    msg.msg_name = got.from.data();
    msg.msg_namelen = static_cast<socklen_t>(got.from.capacity());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ssize_t n = ::recvmsg(sock.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    got.size = static_cast<size_t>(n);
    got.from.resize(msg.msg_namelen);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            got.index = static_cast<unsigned>(info.ipi_ifindex);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            got.index = info.ipi6_ifindex;
        }
    }
    return got;
}

template <class Bytes>
bool sameNetwork(const Bytes& a, const Bytes& b, const Bytes& netmask) {
    for (size_t i = 0; i < a.size(); ++i) {
        if (((a[i] ^ b[i]) & netmask[i]) != 0) return false;
    }
    return true;
}

// Whether a sender is on the link: link-local, or inside the network of one of its addresses.
bool onLink(const Joined& link, const asio::ip::address& from) {
    if (from.is_v6() && from.to_v6().is_link_local()) return true;
    if (from.is_v4() && (from.to_v4().to_uint() >> 16) == 0xa9fe) return true;  // 169.254.0.0/16
    return std::any_of(link.addresses.begin(), link.addresses.end(), [&from](const NetAddress& own) {
        if (from.is_v4() != own.address.is_v4()) return false;
        if (from.is_v4()) {
            return sameNetwork(from.to_v4().to_bytes(), own.address.to_v4().to_bytes(), own.netmask.to_v4().to_bytes());
        }
        return sameNetwork(from.to_v6().to_bytes(), own.address.to_v6().to_bytes(), own.netmask.to_v6().to_bytes());
    });
}

}  // namespace

struct Responder::Impl {
    explicit Impl(Machine m) : machine(std::move(m)) {}

    Machine machine;  // io thread only, as is everything below but the thread itself
    std::vector<Joined> joined;
    MulticastLog::Clock::time_point relisted{};

    asio::io_context io;
    std::optional<udp::socket> v4, v6;
    std::optional<asio::posix::stream_descriptor> netlink;
    asio::steady_timer timer{io};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    bool stopping = false;

    Joined* find(unsigned index) {
        auto it = std::find_if(joined.begin(), joined.end(), [index](const Joined& j) { return j.index == index; });
        return it == joined.end() ? nullptr : &*it;
    }

    // Joins the groups of both families on a link; a failure is logged once for the link.
    void join(Joined& link) {
        for (bool ipv4 : {true, false}) {
            std::optional<udp::socket>& sock = ipv4 ? v4 : v6;
            if (!sock) continue;
            boost::system::error_code ec = ipv4 ? join4(*sock, link.index) : join6(*sock, link.index);
            // A link that went down and came up again may still be in the group.
            if (ec && ec != boost::system::errc::address_in_use) {
                Log("mdns", "Failed to join multicast group " + std::string(ipv4 ? "224.0.0.251" : "ff02::fb") +
                                " on " + link.name + ": " + ec.message());
                continue;
            }
            (ipv4 ? link.v4 : link.v6) = true;
        }
    }

    // The interfaces as listed now: groups joined on new links, and the machine told which
    // links it can use.
    void refresh(std::vector<NetInterface> all) {
        std::erase_if(joined, [&all](const Joined& j) {
            return std::none_of(all.begin(), all.end(), [&j](const NetInterface& n) { return n.index == j.index && Kept(n); });
        });
        std::vector<NetInterface> usable;
        for (NetInterface& ifc : all) {
            if (!Kept(ifc)) continue;
            Joined* link = find(ifc.index);
            if (link == nullptr) {
                link = &joined.emplace_back(Joined{.index = ifc.index, .name = ifc.name, .addresses = {}});
                join(*link);
            }
            link->addresses = ifc.addresses;
            if (link->v4 || link->v6) usable.push_back(std::move(ifc));
        }
        machine.SetInterfaces(MulticastLog::Clock::now(), usable);
        flush();
    }

    void relist() {
        relisted = MulticastLog::Clock::now();
        Result<std::vector<NetInterface>> all = ListInterfaces();
        if (all) refresh(std::move(*all));
    }

    boost::system::error_code sendOn(const Joined& link, bool ipv4, std::span<const uint8_t> bytes) {
        boost::system::error_code ec;
        if (ipv4) {
            ip_mreqn req{};
            req.imr_ifindex = static_cast<int>(link.index);
            if (::setsockopt(v4->native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) {
                return {errno, boost::system::generic_category()};
            }
            v4->send_to(asio::buffer(bytes.data(), bytes.size()), udp::endpoint(kGroup4, kPort), 0, ec);
        } else {
            v6->set_option(asio::ip::multicast::outbound_interface(link.index), ec);
            asio::ip::address_v6 group(kGroup6.to_bytes(), link.index);
            if (!ec) v6->send_to(asio::buffer(bytes.data(), bytes.size()), udp::endpoint(group, kPort), 0, ec);
        }
        return ec;
    }

    // The message to the groups of both families in use on one link. Failures are logged for
    // the probes, announcements and the goodbye (`what`), not for query replies, which would log
    // once per query.
    void sendLink(const Joined& link, std::span<const uint8_t> bytes, const char* what) {
        for (bool ipv4 : {true, false}) {
            if (!(ipv4 ? link.v4 : link.v6)) continue;
            if (auto ec = sendOn(link, ipv4, bytes); ec && what != nullptr) {
                Log("mdns", std::string("Failed to send ") + what + " on " + link.name + " (" +
                                (ipv4 ? "IPv4" : "IPv6") + "): " + ec.message());
            }
        }
    }

    void send(const std::vector<Send>& sends) {
        for (const Send& s : sends) {
            std::optional<std::vector<uint8_t>> wire = Encode(s.message);
            const Joined* link = find(s.link);
            if (!wire || link == nullptr) continue;
            if (!s.to) {
                sendLink(*link, *wire, s.what);
                continue;
            }
            std::optional<udp::socket>& sock = s.to->address().is_v4() ? v4 : v6;
            boost::system::error_code ignored;
            if (sock) sock->send_to(asio::buffer(*wire), *s.to, 0, ignored);
        }
    }

    // Sends and logs what the machine asks for, and sets the timer to its next wake.
    void flush() {
        send(machine.TakeSends());
        for (const std::string& note : machine.TakeNotes()) Log("mdns", note);
        auto next = machine.NextWake().value_or(MulticastLog::Clock::now() + 1h);
        if (timer.expiry() != next) timer.expires_at(next);
    }

    // Addresses can change between two netlink notifications and what arrives: a sender on none
    // of the link's networks as last listed makes us list them again, at most once a second.
    bool senderOnLink(unsigned index, const asio::ip::address& from) {
        const Joined* link = find(index);
        if (link != nullptr && onLink(*link, from)) return true;
        if (MulticastLog::Clock::now() - relisted < 1s) return false;
        relist();
        link = find(index);
        return link != nullptr && onLink(*link, from);
    }

    // Only a sender on the link a message came in on is listened to: nobody elsewhere can make us
    // send to an address or a group, or take a name from us.
    void handle(std::span<const uint8_t> bytes, const Arrival& arrival) {
        if (!senderOnLink(arrival.index, arrival.from.address())) return;
        std::optional<Message> m = Decode(bytes);
        if (!m) return;
        machine.Receive(MulticastLog::Clock::now(), arrival.index, arrival.from, *m);
        flush();
    }

    asio::awaitable<void> receiveLoop(udp::socket& sock) {
        // One byte more than we accept, so that an oversized datagram shows as such.
        std::vector<uint8_t> buf(kMaxMessage + 1);
        while (!stopping) {
            auto [ec] = co_await sock.async_wait(udp::socket::wait_read, kTuple);
            if (ec || stopping) co_return;
            while (std::optional<Arrival> got = receive(sock, buf)) {
                if (got->size <= kMaxMessage) handle(std::span(buf.data(), got->size), *got);
            }
        }
    }

    // Any change of a link or an address: the kernel says so and the list is read again.
    asio::awaitable<void> watchLoop() {
        std::array<char, 8192> buf{};
        while (!stopping) {
            auto [ec] = co_await netlink->async_wait(asio::posix::descriptor_base::wait_read, kTuple);
            if (ec || stopping) co_return;
            for (;;) {
                ssize_t n = ::recv(netlink->native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
                if (n > 0 || (n < 0 && errno == ENOBUFS)) continue;  // an overrun only means: list again
                break;
            }
            relist();
        }
    }

    asio::awaitable<void> wakeLoop() {
        while (!stopping) {
            auto [ec] = co_await timer.async_wait(kTuple);
            if (stopping) co_return;
            if (ec) continue;  // set to another time
            machine.Tick(MulticastLog::Clock::now());
            flush();
        }
    }

    void start(std::vector<NetInterface> interfaces) {
        timer.expires_after(1h);
        if (v4) asio::co_spawn(io, receiveLoop(*v4), asio::detached);
        if (v6) asio::co_spawn(io, receiveLoop(*v6), asio::detached);
        if (netlink) asio::co_spawn(io, watchLoop(), asio::detached);
        asio::co_spawn(io, wakeLoop(), asio::detached);
        asio::post(io, [this, all = std::move(interfaces)]() mutable { refresh(std::move(all)); });
        thread = std::thread([this] { io.run(); });
    }

    void shutdown() {
        if (!thread.joinable()) return;
        asio::post(io, [this] {
            stopping = true;
            send(machine.Goodbye());
            timer.cancel();
            boost::system::error_code ignored;
            if (v4) v4->close(ignored);
            if (v6) v6->close(ignored);
            if (netlink) netlink->close(ignored);
            work.reset();
        });
        thread.join();
    }
};

Responder::Responder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Responder::~Responder() { Shutdown(); }

void Responder::Shutdown() { impl_->shutdown(); }

Result<std::unique_ptr<Responder>> Register(const std::string& instance, const std::string& service,
                                            const std::string& domain, int64_t port,
                                            const std::vector<std::string>& txt,
                                            const std::vector<NetInterface>& interfaces) {
    if (instance.empty()) return Fail(Error("Missing service instance name"));
    if (port == 0) return Fail(Error("Missing port"));
    if (port < 1 || port > 65535) return Fail(Error("Port " + std::to_string(port) + " is outside 1-65535"));

    Service s;
    std::optional<std::string> host = machineHostName();
    std::optional<Name> hostName = host ? NameFromDotted(*host + ".local.") : std::nullopt;
    if (!hostName) return Fail(Error("Could not determine host"));
    s.hostName = *hostName;

    // The service's names; the instance part is one label, whatever dots it holds inside.
    std::optional<Name> serviceName = NameFromDotted(service + "." + domain);
    std::optional<Name> enumerationName = NameFromDotted("_services._dns-sd._udp." + domain);
    std::string label = trimDots(instance);
    std::optional<Name> instanceLabel = MakeName({label});
    if (!serviceName || !enumerationName || !instanceLabel ||
        instanceLabel->size() - 1 + serviceName->size() > 255) {
        return Fail(Error("Invalid service instance name"));
    }
    s.serviceName = *serviceName;
    s.enumerationName = *enumerationName;
    s.instanceName = instanceLabel->substr(0, instanceLabel->size() - 1) + *serviceName;
    s.port = static_cast<uint16_t>(port);
    for (const std::string& t : txt) {
        if (t.size() > 255) return Fail(Error("Invalid TXT string"));
        s.txt.push_back(static_cast<char>(t.size()));
        s.txt.append(t);
    }
    if (!Encode(AnnouncementMessage(s))) return Fail(Error("Service records do not fit into one message"));

    auto impl = std::make_unique<Responder::Impl>(Machine(s, label, trimDots(*host), std::random_device{}()));
    std::string why;
    impl->v4 = openSocket(impl->io, udp::v4(), why);
    if (!impl->v4) Log("mdns", "Failed to open IPv4 socket on port 5353: " + why);
    impl->v6 = openSocket(impl->io, udp::v6(), why);
    if (!impl->v6) Log("mdns", "Failed to open IPv6 socket on port 5353: " + why);
    if (!impl->v4 && !impl->v6) return Fail(Error("No supported interface"));
    impl->netlink = openNetlink(impl->io);

    impl->start(interfaces);
    return std::make_unique<Responder>(std::move(impl));
}

}  // namespace tallyboard::mdns
