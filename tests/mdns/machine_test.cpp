// The responder's rules about time and names on a fake clock: claims, conflicts, tie-breaks,
// defence, links and addresses. Messages between machines go through the wire codec.
#include <gtest/gtest.h>

#include <net/if.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/mdns/machine.hpp"

namespace tallyboard::mdns {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using Clock = Machine::Clock;

const Clock::time_point t0{};

NetInterface link(unsigned index, std::vector<std::string> addresses) {
    NetInterface ifc{index, "eth" + std::to_string(index), IFF_UP | IFF_MULTICAST, {}};
    for (const std::string& a : addresses) {
        bool v4 = a.find(':') == std::string::npos;
        ifc.addresses.push_back({make_address(a), make_address(v4 ? "255.255.255.0" : "ffff:ffff:ffff:ffff::")});
    }
    return ifc;
}

Service names(const std::string& instance, const std::string& host) {
    Service s;
    s.serviceName = NameFromDotted("_tallyboard._tcp.local.").value();
    s.enumerationName = NameFromDotted("_services._dns-sd._udp.local.").value();
    s.instanceName = MakeName({instance, "_tallyboard", "_tcp", "local"}).value();
    s.hostName = NameFromDotted(host + ".local.").value();
    s.port = 3000;
    s.txt = std::string("\x09port=3000", 10);
    return s;
}

Machine newMachine(const std::string& instance = "tallyboard", const std::string& host = "scorebox", uint32_t seed = 1) {
    return Machine(names(instance, host), instance, host, seed);
}

std::string label(const Name& n) { return n.substr(1, static_cast<uint8_t>(n[0])); }

Record a(const std::string& host, const std::string& address) {
    auto bytes = make_address(address).to_v4().to_bytes();
    return Record{.owner = NameFromDotted(host + ".local.").value(), .type = kTypeA, .cls = kClassIN, .ttl = 120,
                  .data = std::string(bytes.begin(), bytes.end())};
}

Record srv(const std::string& instance, const std::string& host, uint16_t port) {
    return Record{.owner = MakeName({instance, "_tallyboard", "_tcp", "local"}).value(), .type = kTypeSRV,
                  .cls = kClassIN | kClassTopBit, .ttl = 3200, .target = NameFromDotted(host + ".local.").value(),
                  .port = port};
}

// What one machine sent, with the time it was asked to, and the wire codec in between.
struct Sent {
    Clock::time_point at;
    Send send;
};

// One machine driven by the fake clock, with everything it sent recorded.
struct Box {
    Machine m;
    udp::endpoint self;
    std::vector<Sent> sent;

    std::vector<Send> take(Clock::time_point now) {
        std::vector<Send> out = m.TakeSends();
        for (Send& s : out) {
            std::optional<std::vector<uint8_t>> wire = Encode(s.message);
            EXPECT_TRUE(wire.has_value());
            s.message = Decode(*wire).value();
            sent.push_back({now, s});
        }
        return out;
    }

    // Runs the box alone until `end`, ticking whenever it asks.
    void runUntil(Clock::time_point end) {
        for (;;) {
            std::optional<Clock::time_point> next = m.NextWake();
            if (!next || *next > end) return;
            m.Tick(*next);
            take(*next);
        }
    }

    std::vector<Sent> matching(bool (*pred)(const Message&)) const {
        std::vector<Sent> out;
        for (const Sent& s : sent) {
            if (pred(s.send.message)) out.push_back(s);
        }
        return out;
    }
};

bool isProbe(const Message& m) { return !m.response && !m.authority.empty(); }
bool isAnnouncement(const Message& m) { return m.response && !m.authoritative && !m.answers.empty(); }

// Boxes on one link: a multicast reaches every box, its sender too (as multicast loopback does),
// a unicast the box it is addressed to.
struct Net {
    std::vector<Box*> boxes;
    Clock::time_point now = t0;

    void deliver(Box& from, const std::vector<Send>& sends) {
        for (const Send& s : sends) {
            for (Box* to : boxes) {
                if (s.to && s.to->address() != to->self.address()) continue;
                to->m.Receive(now, 1, from.self, s.message);
                deliver(*to, to->take(now));
            }
        }
    }

    void runUntil(Clock::time_point end) {
        for (;;) {
            std::optional<Clock::time_point> next;
            for (Box* b : boxes) {
                auto w = b->m.NextWake();
                if (w && (!next || *w < *next)) next = w;
            }
            if (!next || *next > end) break;
            now = std::max(now, *next);
            for (Box* b : boxes) {
                b->m.Tick(now);
                deliver(*b, b->take(now));
            }
        }
        now = end;
    }
};

TEST(Machine, ClaimsHostThenInstanceThenAnnounces) {
    Box box{newMachine(), udp::endpoint(make_address("192.0.2.1"), 5353), {}};
    box.m.SetInterfaces(t0, {link(1, {"192.0.2.1", "fe80::1"})});
    box.take(t0);
    box.runUntil(t0 + 5s);

    std::vector<Sent> probes = box.matching(isProbe);
    ASSERT_EQ(probes.size(), 6u);
    EXPECT_LT(probes[0].at, t0 + 250ms);  // the random first wait
    for (size_t i = 0; i < probes.size(); ++i) {
        const Message& m = probes[i].send.message;
        ASSERT_EQ(m.questions.size(), 1u);
        EXPECT_EQ(m.questions[0].type, kTypeANY);
        EXPECT_EQ(m.questions[0].cls, kClassIN);  // no unicast-response bit
        EXPECT_EQ(NameText(m.questions[0].name), i < 3 ? "scorebox.local." : "tallyboard._tallyboard._tcp.local.");
        if (i > 0) {
            EXPECT_EQ(probes[i].at - probes[i - 1].at, 250ms);
        }
    }
    EXPECT_EQ(probes[0].send.message.authority.size(), 2u);  // A and AAAA
    EXPECT_EQ(probes[3].send.message.authority.size(), 2u);  // SRV and TXT
    std::vector<Sent> announcements = box.matching(isAnnouncement);
    ASSERT_EQ(announcements.size(), 2u);
    EXPECT_EQ(announcements[0].at - probes[5].at, 250ms);
    EXPECT_EQ(announcements[1].at - announcements[0].at, 1s);
    EXPECT_TRUE(box.m.Claimed(1));
    EXPECT_TRUE(box.m.TakeNotes().empty());
    EXPECT_FALSE(box.m.NextWake().has_value());
}

// A reply during probing with other data for the name: the next name, logged once, probed again.
TEST(Machine, RenamesOnAConflictWhileProbing) {
    Box box{newMachine(), udp::endpoint(make_address("192.0.2.1"), 5353), {}};
    udp::endpoint rival(make_address("192.0.2.9"), 5353);
    box.m.SetInterfaces(t0, {link(1, {"192.0.2.1"})});
    box.runUntil(t0 + 300ms);
    box.m.Receive(t0 + 300ms, 1, rival, Message{.response = true, .answers = {a("scorebox", "192.0.2.9")}});
    EXPECT_EQ(box.m.TakeNotes(),
              std::vector<std::string>{
                  R"(Host name "scorebox.local" is in use on the network; announcing as "scorebox-2.local")"});
    box.take(t0 + 300ms);
    box.runUntil(t0 + 1100ms);  // three probes for the new host name, then the instance's first
    box.m.Receive(t0 + 1100ms, 1, rival, Message{.response = true, .answers = {srv("tallyboard", "other", 3000)}});
    EXPECT_EQ(box.m.TakeNotes(), std::vector<std::string>{
                                     R"x(Name "tallyboard" is in use on the network; announcing as "tallyboard (2)")x"});
    box.runUntil(t0 + 5s);
    EXPECT_TRUE(box.m.Claimed(1));
    EXPECT_EQ(NameText(box.m.Names().hostName), "scorebox-2.local.");
    EXPECT_EQ(label(box.m.Names().instanceName), "tallyboard (2)");
    std::vector<Sent> announcements = box.matching(isAnnouncement);
    ASSERT_FALSE(announcements.empty());
    EXPECT_EQ(NameText(announcements[0].send.message.answers[0].target), "scorebox-2.local.");
    EXPECT_TRUE(box.m.TakeNotes().empty());
}

TEST(Machine, OwnAndIdenticalRecordsAreNoConflict) {
    Box box{newMachine(), udp::endpoint(make_address("192.0.2.1"), 5353), {}};
    // This machine's address on another link, as a second responder here would announce it.
    box.m.SetInterfaces(t0, {link(1, {"192.0.2.1"}), link(2, {"198.51.100.1"})});
    box.runUntil(t0 + 300ms);
    udp::endpoint peer(make_address("192.0.2.7"), 5353);
    box.m.Receive(t0 + 300ms, 1, peer,
                  Message{.response = true, .answers = {a("scorebox", "198.51.100.1"), a("SCOREBOX", "192.0.2.1")}});
    box.runUntil(t0 + 1100ms);
    box.m.Receive(t0 + 1100ms, 1, peer, Message{.response = true, .answers = {srv("tallyboard", "scorebox", 3000)}});
    // A goodbye claims nothing.
    Record gone = srv("tallyboard", "other", 4000);
    gone.ttl = 0;
    box.m.Receive(t0 + 1100ms, 1, peer, Message{.response = true, .answers = {gone}});
    box.runUntil(t0 + 5s);
    EXPECT_TRUE(box.m.TakeNotes().empty());
    EXPECT_TRUE(box.m.Claimed(1) && box.m.Claimed(2));
    EXPECT_EQ(label(box.m.Names().instanceName), "tallyboard");
}

// Simultaneous probes: the lexicographically later data wins; the loser waits a second.
TEST(Machine, TieBreak) {
    struct Case {
        const char* what;
        std::string rivalAddress;
        bool defer;
    };
    std::vector<Case> cases = {
        {"rival later", "192.0.2.9", true},
        {"rival earlier", "192.0.2.0", false},
        {"our own probe looped back", "192.0.2.1", false},
    };
    for (const Case& c : cases) {
        Box box{newMachine(), udp::endpoint(make_address("192.0.2.1"), 5353), {}};
        box.m.SetInterfaces(t0, {link(1, {"192.0.2.1"})});
        box.runUntil(t0 + 260ms);  // the first probe is out
        ASSERT_EQ(box.matching(isProbe).size(), 1u) << c.what;
        Message probe{.questions = {{NameFromDotted("scorebox.local.").value(), kTypeANY, kClassIN}},
                      .authority = {a("scorebox", c.rivalAddress)}};
        box.m.Receive(t0 + 260ms, 1, udp::endpoint(make_address(c.rivalAddress), 5353), probe);
        box.runUntil(t0 + 1200ms);
        std::vector<Sent> probes = box.matching(isProbe);
        EXPECT_EQ(probes.size(), c.defer ? 1u : 5u) << c.what;
        EXPECT_TRUE(box.m.TakeNotes().empty()) << c.what;
        box.runUntil(t0 + 5s);
        EXPECT_TRUE(box.m.Claimed(1)) << c.what;
    }
}

// Two machines with the same names, started together (the same random wait too) or one after
// the other: each ends with names of its own, the first keeps its names, and nothing changes later.
TEST(Machine, TwoMachinesOnOneLinkEndWithTheirOwnNames) {
    struct Case {
        const char* what;
        Clock::duration secondStarts;
        uint32_t seed2;
    };
    std::vector<Case> cases = {
        {"together, in step", 0ms, 1}, {"together", 0ms, 7}, {"one second apart", 1s, 7}, {"a minute apart", 60s, 1},
    };
    for (const Case& c : cases) {
        Box first{newMachine("tallyboard", "scorebox", 1), udp::endpoint(make_address("192.0.2.1"), 5353), {}};
        Box second{newMachine("tallyboard", "scorebox", c.seed2), udp::endpoint(make_address("192.0.2.2"), 5353), {}};
        Net net{{&first}};
        first.m.SetInterfaces(t0, {link(1, {"192.0.2.1"})});
        net.deliver(first, first.take(t0));
        net.runUntil(t0 + c.secondStarts);
        net.boxes.push_back(&second);
        second.m.SetInterfaces(net.now, {link(1, {"192.0.2.2"})});
        net.deliver(second, second.take(net.now));
        net.runUntil(net.now + 10s);
        ASSERT_TRUE(first.m.Claimed(1) && second.m.Claimed(1)) << c.what;
        Service one = first.m.Names(), two = second.m.Names();
        EXPECT_NE(one.hostName, two.hostName) << c.what;
        EXPECT_NE(one.instanceName, two.instanceName) << c.what;
        if (c.secondStarts > 0ms) {
            EXPECT_EQ(NameText(one.hostName), "scorebox.local.") << c.what;
            EXPECT_EQ(label(one.instanceName), "tallyboard") << c.what;
            EXPECT_EQ(second.m.TakeNotes().size(), 2u) << c.what;
        }
        // Queries and announcements from now on change nothing.
        second.m.SetInterfaces(net.now, {link(1, {"192.0.2.2"}), link(2, {"198.51.100.2"})});
        net.deliver(second, second.take(net.now));
        net.runUntil(net.now + 20s);
        EXPECT_EQ(first.m.Names().instanceName, one.instanceName) << c.what;
        EXPECT_EQ(first.m.Names().hostName, one.hostName) << c.what;
        EXPECT_EQ(second.m.Names().instanceName, two.instanceName) << c.what;
        EXPECT_EQ(second.m.Names().hostName, two.hostName) << c.what;
    }
}

// A probe for a name we hold is answered at once, even right after the announcement.
TEST(Machine, DefendsClaimedNames) {
    Box box{newMachine(), udp::endpoint(make_address("192.0.2.1"), 5353), {}};
    box.m.SetInterfaces(t0, {link(1, {"192.0.2.1"})});
    box.runUntil(t0 + 2s);
    ASSERT_TRUE(box.m.Claimed(1));
    box.sent.clear();
    udp::endpoint rival(make_address("192.0.2.9"), 5353);
    Message probe{.questions = {{box.m.Names().instanceName, kTypeANY, kClassIN}},
                  .authority = {srv("tallyboard", "other", 3000)}};
    box.m.Receive(t0 + 2s, 1, rival, probe);
    box.take(t0 + 2s);
    ASSERT_EQ(box.sent.size(), 1u);
    EXPECT_FALSE(box.sent[0].send.to.has_value());
    EXPECT_EQ(box.sent[0].send.message.answers.size(), 5u);  // SRV, TXT, two PTRs, A
    // The host name too, but not faster than every quarter second.
    Message hostProbe{.questions = {{box.m.Names().hostName, kTypeANY, kClassIN}},
                      .authority = {a("scorebox", "192.0.2.9")}};
    for (auto at : {2s + 300ms, 2s + 400ms, 2s + 600ms}) {
        box.m.Receive(t0 + at, 1, rival, hostProbe);
        box.take(t0 + at);
    }
    EXPECT_EQ(box.sent.size(), 3u);
    EXPECT_TRUE(box.m.TakeNotes().empty());
}

// A conflicting record after announcing sends us back to probing; if nobody answers the probe,
// the name stays ours, announced again; if someone does, we rename.
TEST(Machine, LateConflictProbesAgain) {
    for (bool answered : {false, true}) {
        Box box{newMachine(), udp::endpoint(make_address("192.0.2.1"), 5353), {}};
        box.m.SetInterfaces(t0, {link(1, {"192.0.2.1"})});
        box.runUntil(t0 + 5s);
        box.sent.clear();
        udp::endpoint rival(make_address("192.0.2.9"), 5353);
        Message claim{.response = true, .answers = {srv("tallyboard", "other", 4000)}};
        box.m.Receive(t0 + 5s, 1, rival, claim);
        EXPECT_FALSE(box.m.Claimed(1));
        box.runUntil(t0 + 5s + 300ms);
        if (answered) box.m.Receive(t0 + 5s + 300ms, 1, rival, claim);
        box.runUntil(t0 + 10s);
        std::vector<Sent> probes = box.matching(isProbe);
        ASSERT_FALSE(probes.empty()) << answered;
        EXPECT_LT(probes[0].at, t0 + 6s) << answered;
        EXPECT_EQ(NameText(probes[0].send.message.questions[0].name), "tallyboard._tallyboard._tcp.local.");
        EXPECT_TRUE(box.m.Claimed(1)) << answered;
        EXPECT_EQ(label(box.m.Names().instanceName), answered ? "tallyboard (2)" : "tallyboard") << answered;
        EXPECT_EQ(box.matching(isAnnouncement).size(), 2u) << answered;
    }
}

// Each query is answered with the addresses of the link it came in on, on that link only.
TEST(Machine, AnswersPerLink) {
    Box box{newMachine(), udp::endpoint(make_address("192.0.2.1"), 5353), {}};
    box.m.SetInterfaces(t0, {link(1, {"192.0.2.1"}), link(2, {"198.51.100.1", "2001:db8::1"})});
    box.runUntil(t0 + 5s);
    box.sent.clear();
    for (unsigned l : {1u, 2u}) {
        Message q{.id = 7, .questions = {{box.m.Names().hostName, kTypeANY, kClassIN}}};
        box.m.Receive(t0 + 5s, l, udp::endpoint(make_address(l == 1 ? "192.0.2.5" : "198.51.100.5"), 5353), q);
    }
    box.take(t0 + 5s);
    ASSERT_EQ(box.sent.size(), 2u);
    EXPECT_EQ(box.sent[0].send.link, 1u);
    EXPECT_EQ(box.sent[0].send.message.answers, (std::vector<Record>{a("scorebox", "192.0.2.1")}));
    EXPECT_EQ(box.sent[1].send.link, 2u);
    ASSERT_EQ(box.sent[1].send.message.answers.size(), 2u);
    EXPECT_EQ(box.sent[1].send.message.answers[0], a("scorebox", "198.51.100.1"));
    EXPECT_EQ(box.sent[1].send.message.answers[1].type, kTypeAAAA);
    EXPECT_EQ(box.sent[1].send.message.id, 7);
}

// A changed address is announced at once (twice), with no new claim; a link with no address
// waits, and is claimed once it has one; a link that goes away is forgotten.
TEST(Machine, AddressesFollowTheLinks) {
    Box box{newMachine(), udp::endpoint(make_address("192.0.2.1"), 5353), {}};
    box.m.SetInterfaces(t0, {link(1, {}), link(2, {})});
    box.take(t0);
    EXPECT_FALSE(box.m.NextWake().has_value());

    box.m.SetInterfaces(t0 + 10s, {link(1, {"192.0.2.1"}), link(2, {})});
    box.runUntil(t0 + 15s);
    EXPECT_TRUE(box.m.Claimed(1));
    EXPECT_EQ(box.matching(isProbe).size(), 6u);

    box.sent.clear();
    box.m.SetInterfaces(t0 + 20s, {link(1, {"192.0.2.33"}), link(2, {})});
    box.take(t0 + 20s);
    box.runUntil(t0 + 25s);
    EXPECT_TRUE(box.matching(isProbe).empty());
    std::vector<Sent> announcements = box.matching(isAnnouncement);
    ASSERT_EQ(announcements.size(), 2u);
    EXPECT_EQ(announcements[0].at, t0 + 20s);
    EXPECT_TRUE(std::any_of(announcements[0].send.message.answers.begin(), announcements[0].send.message.answers.end(),
                            [](const Record& r) { return r.type == kTypeA && r.data == std::string("\xc0\x00\x02\x21", 4); }));

    // Link 2 gets an address: it is probed there (host then instance), link 1 keeps answering.
    box.sent.clear();
    box.m.SetInterfaces(t0 + 30s, {link(1, {"192.0.2.33"}), link(2, {"198.51.100.1"})});
    box.runUntil(t0 + 30s + 100ms);
    EXPECT_TRUE(box.m.Claimed(1));
    EXPECT_FALSE(box.m.Claimed(2));
    box.runUntil(t0 + 35s);
    EXPECT_TRUE(box.m.Claimed(2));
    for (const Sent& s : box.matching(isProbe)) EXPECT_EQ(s.send.link, 2u);

    box.m.SetInterfaces(t0 + 40s, {link(2, {"198.51.100.1"})});
    EXPECT_FALSE(box.m.Claimed(1));
    EXPECT_EQ(box.m.Goodbye().size(), 1u);
}

// A query from a port other than 5353: one unicast reply with its ID and questions, no
// cache-flush bits, TTLs of at most 10 s, and nothing to the groups.
TEST(Machine, LegacyUnicast) {
    Box box{newMachine(), udp::endpoint(make_address("192.0.2.1"), 5353), {}};
    box.m.SetInterfaces(t0, {link(1, {"192.0.2.1"})});
    box.runUntil(t0 + 5s);
    box.sent.clear();
    udp::endpoint asker(make_address("192.0.2.5"), 40000);
    Message q{.id = 0x1234,
              .questions = {{box.m.Names().instanceName, kTypeSRV, kClassIN}, {box.m.Names().hostName, kTypeA, kClassIN}}};
    box.m.Receive(t0 + 5s, 1, asker, q);
    box.take(t0 + 5s);
    ASSERT_EQ(box.sent.size(), 1u);
    const Send& s = box.sent[0].send;
    EXPECT_EQ(s.to, asker);
    EXPECT_EQ(s.message.id, 0x1234);
    EXPECT_EQ(s.message.questions, q.questions);
    EXPECT_EQ(s.message.answers.size(), 5u);
    for (const auto* section : {&s.message.answers, &s.message.additional}) {
        for (const Record& r : *section) {
            EXPECT_EQ(r.cls, kClassIN);
            EXPECT_LE(r.ttl, 10u);
        }
    }
}

TEST(Machine, RenamesKeepLabelsShortAndCountUp) {
    std::string longName(63, 'x');
    Box box{newMachine(longName, "scorebox"), udp::endpoint(make_address("192.0.2.1"), 5353), {}};
    box.m.SetInterfaces(t0, {link(1, {"192.0.2.1"})});
    box.runUntil(t0 + 1100ms);
    udp::endpoint rival(make_address("192.0.2.9"), 5353);
    box.m.Receive(t0 + 1100ms, 1, rival, Message{.response = true, .answers = {srv(longName, "other", 1)}});
    EXPECT_EQ(label(box.m.Names().instanceName), std::string(59, 'x') + " (2)");
    box.m.Receive(t0 + 1100ms, 1, rival,
                  Message{.response = true, .answers = {srv(label(box.m.Names().instanceName), "other", 1)}});
    EXPECT_EQ(label(box.m.Names().instanceName), std::string(59, 'x') + " (3)");
}

// Fifteen conflicts within ten seconds: the next probe waits five seconds.
TEST(Machine, ConflictStormSlowsProbing) {
    Box box{newMachine(), udp::endpoint(make_address("192.0.2.1"), 5353), {}};
    box.m.SetInterfaces(t0, {link(1, {"192.0.2.1"})});
    box.runUntil(t0 + 300ms);
    udp::endpoint rival(make_address("192.0.2.9"), 5353);
    for (int i = 0; i < 15; ++i) {
        Clock::time_point at = t0 + 300ms + i * 10ms;
        std::string held = i == 0 ? "scorebox" : "scorebox-" + std::to_string(i + 1);
        box.m.Receive(at, 1, rival, Message{.response = true, .answers = {a(held, "192.0.2.9")}});
        box.take(at);
        box.runUntil(at);
    }
    EXPECT_EQ(NameText(box.m.Names().hostName), "scorebox-16.local.");
    ASSERT_TRUE(box.m.NextWake().has_value());
    EXPECT_GE(*box.m.NextWake(), t0 + 440ms + 5s);
}

}  // namespace
}  // namespace tallyboard::mdns
