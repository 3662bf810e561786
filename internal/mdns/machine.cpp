#include "internal/mdns/machine.hpp"

#include <algorithm>
#include <span>
#include <tuple>

namespace tallyboard::mdns {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kLegacyTTL = 10;
constexpr size_t kMaxLabel = 63;
// RFC 6762 section 8.1: after 15 conflicts within 10 s, wait 5 s before the next probe.
constexpr int kConflictBurst = 15;
constexpr auto kConflictWindow = 10s;
constexpr auto kConflictPause = 5s;
constexpr auto kDefer = 1s;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// DNS names compare without regard to ASCII letter case.
bool sameName(const Name& a, const Name& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

bool global6(const asio::ip::address_v6& a) {
    return !a.is_unspecified() && !a.is_loopback() && !a.is_multicast() && !a.is_link_local();
}

// IPv4: every non-loopback address; IPv6: the global ones, else the link-local ones.
void linkAddresses(const NetInterface& ifc, std::vector<std::array<uint8_t, 4>>& v4,
                   std::vector<std::array<uint8_t, 16>>& v6) {
    std::vector<std::array<uint8_t, 16>> global, local;
    for (const NetAddress& own : ifc.addresses) {
        const asio::ip::address& a = own.address;
        if (a.is_v4() && !a.to_v4().is_loopback()) v4.push_back(a.to_v4().to_bytes());
        if (a.is_v6() && global6(a.to_v6())) global.push_back(a.to_v6().to_bytes());
        if (a.is_v6() && a.to_v6().is_link_local()) local.push_back(a.to_v6().to_bytes());
    }
    v6 = global.empty() ? local : global;
}

// The record data as the tie-break compares it (RFC 6762 section 8.2): class, type, then the
// rdata bytes with names uncompressed.
using Key = std::tuple<uint16_t, uint16_t, std::string>;

Key key(const Record& r) {
    std::string rdata = r.data;
    if (r.type == kTypeSRV) {
        // Priority and weight are always 0.
        rdata.assign(4, '\0');
        rdata.push_back(static_cast<char>(r.port >> 8));
        rdata.push_back(static_cast<char>(r.port & 0xff));
        rdata.append(r.target);
    } else if (r.type == kTypePTR) {
        rdata = r.target;
    }
    return {static_cast<uint16_t>(r.cls & ~kClassTopBit), r.type, rdata};
}

// Negative when `ours` is lexicographically earlier than `theirs`, so that we lose.
int compareSets(const std::vector<Record>& ours, const std::vector<Record>& theirs) {
    std::vector<Key> a, b;
    for (const Record& r : ours) a.push_back(key(r));
    for (const Record& r : theirs) b.push_back(key(r));
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a < b ? -1 : b < a ? 1 : 0;
}

std::string firstLabel(const Name& n) { return n.empty() ? std::string() : n.substr(1, static_cast<uint8_t>(n[0])); }

// The name text cut to at most `size` bytes, not inside a UTF-8 sequence.
std::string cut(std::string text, size_t size) {
    if (text.size() <= size) return text;
    while (size > 0 && (static_cast<uint8_t>(text[size]) & 0xc0) == 0x80) --size;
    return text.substr(0, size);
}

void appendOnce(std::vector<Record>& into, const std::vector<Record>& records) {
    for (const Record& r : records) {
        if (std::none_of(into.begin(), into.end(), [&r](const Record& x) { return SameRecord(x, r); })) {
            into.push_back(r);
        }
    }
}

}  // namespace

bool HasRecordAddress(const NetInterface& ifc) {
    std::vector<std::array<uint8_t, 4>> v4;
    std::vector<std::array<uint8_t, 16>> v6;
    linkAddresses(ifc, v4, v6);
    return !v4.empty() || !v6.empty();
}

Machine::Machine(Service names, std::string instance, std::string host, uint32_t seed)
    : names_(std::move(names)), instanceBase_(std::move(instance)), hostBase_(std::move(host)), rng_(seed) {}

Service Machine::forLink(const Link& l) const {
    Service s = names_;
    s.ipv4 = l.ipv4;
    s.ipv6 = l.ipv6;
    s.hostClaimed = l.host;
    s.instanceClaimed = l.instance;
    return s;
}

Machine::Link* Machine::find(unsigned index) {
    auto it = std::find_if(links_.begin(), links_.end(), [index](const Link& l) { return l.index == index; });
    return it == links_.end() ? nullptr : &*it;
}

bool Machine::Claimed(unsigned link) const {
    return std::any_of(links_.begin(), links_.end(),
                       [link](const Link& l) { return l.index == link && l.host && l.instance; });
}

// The instance is probed only where the host name it points to is held.
bool Machine::inClaim(const Link& l) const {
    if (stage_ == Stage::kHost) return !l.host;
    if (stage_ == Stage::kInstance) return l.host && !l.instance;
    return false;
}

bool Machine::ownAddress(const std::string& data) const { return own_.contains(data); }

void Machine::startStage(Stage stage, Clock::time_point first) {
    stage_ = stage;
    probesSent_ = 0;
    nextProbe_ = first;
}

void Machine::startClaimIfNeeded(Clock::time_point first) {
    if (stage_ != Stage::kNone) return;
    if (std::any_of(links_.begin(), links_.end(), [](const Link& l) { return !l.host; })) {
        startStage(Stage::kHost, first);
    } else if (std::any_of(links_.begin(), links_.end(), [](const Link& l) { return !l.instance; })) {
        startStage(Stage::kInstance, first);
    }
}

void Machine::SetInterfaces(Clock::time_point now, const std::vector<NetInterface>& interfaces) {
    own_.clear();
    for (const NetInterface& ifc : interfaces) {
        for (const NetAddress& a : ifc.addresses) {
            if (a.address.is_v4()) {
                auto b = a.address.to_v4().to_bytes();
                own_.emplace(b.begin(), b.end());
            } else {
                auto b = a.address.to_v6().to_bytes();
                own_.emplace(b.begin(), b.end());
            }
        }
    }
    bool added = false;
    std::vector<Link> kept;
    for (const NetInterface& ifc : interfaces) {
        Link fresh;
        fresh.index = ifc.index;
        linkAddresses(ifc, fresh.ipv4, fresh.ipv6);
        if (fresh.ipv4.empty() && fresh.ipv6.empty()) continue;
        Link* old = find(ifc.index);
        if (old == nullptr) {
            kept.push_back(std::move(fresh));
            added = true;
            continue;
        }
        // Changed data is announced again (RFC 6762 section 8.4); the cache-flush bit replaces the old.
        if (old->instance && (old->ipv4 != fresh.ipv4 || old->ipv6 != fresh.ipv6)) {
            old->announcementsLeft = 2;
            old->nextAnnouncement = now;
        }
        old->ipv4 = std::move(fresh.ipv4);
        old->ipv6 = std::move(fresh.ipv6);
        kept.push_back(std::move(*old));
    }
    links_ = std::move(kept);
    if (links_.empty()) {
        stage_ = Stage::kNone;
        return;
    }
    // A new link joins the claim from its first probe on; the very first probe waits a random
    // 0-250 ms, so that machines powered on together do not probe in step.
    std::uniform_int_distribution<int> jitter(0, 249);
    Clock::time_point first = now + std::chrono::milliseconds(jitter(rng_));
    if (added && stage_ != Stage::kNone) {
        startStage(Stage::kHost, std::min(nextProbe_, first));
    } else {
        startClaimIfNeeded(first);
    }
}

void Machine::Tick(Clock::time_point now) {
    while (stage_ != Stage::kNone && now >= nextProbe_) {
        bool host = stage_ == Stage::kHost;
        if (probesSent_ == kProbes) {
            for (Link& l : links_) {
                if (!inClaim(l)) continue;
                (host ? l.host : l.instance) = true;
                if (!host) {
                    l.announcementsLeft = 2;
                    l.nextAnnouncement = now;
                }
            }
            stage_ = Stage::kNone;
            startClaimIfNeeded(now);
            continue;
        }
        bool any = false;
        for (const Link& l : links_) {
            if (!inClaim(l)) continue;
            any = true;
            Service s = forLink(l);
            out_.push_back(Send{l.index, std::nullopt, host ? HostProbeMessage(s) : ProbeMessage(s), "probe"});
        }
        if (!any) {
            stage_ = Stage::kNone;
            startClaimIfNeeded(now);
            continue;
        }
        ++probesSent_;
        nextProbe_ = now + kProbeInterval;
    }
    for (Link& l : links_) {
        if (l.announcementsLeft == 0 || now < l.nextAnnouncement) continue;
        Message m = AnnouncementMessage(forLink(l));
        l.sent.Note(m, now);
        out_.push_back(Send{l.index, std::nullopt, std::move(m), "announcement"});
        --l.announcementsLeft;
        l.nextAnnouncement = now + 1s;
    }
}

std::optional<Machine::Clock::time_point> Machine::NextWake() const {
    std::optional<Clock::time_point> next;
    if (stage_ != Stage::kNone) next = nextProbe_;
    for (const Link& l : links_) {
        if (l.announcementsLeft > 0 && (!next || l.nextAnnouncement < *next)) next = l.nextAnnouncement;
    }
    return next;
}

void Machine::rename(bool host) {
    if (host) {
        std::string old = NameText(names_.hostName);
        ++hostNumber_;
        std::string suffix = std::string("-").append(std::to_string(hostNumber_));
        size_t dot = hostBase_.find('.');
        std::string first = cut(hostBase_.substr(0, dot), kMaxLabel - suffix.size());
        std::string rest = dot == std::string::npos ? "" : hostBase_.substr(dot);
        std::string fresh = first.append(suffix).append(rest).append(".local");
        names_.hostName = NameFromDotted(fresh).value();
        old.pop_back();  // the root's dot
        notes_.push_back("Host name \"" + old + "\" is in use on the network; announcing as \"" + fresh + "\"");
        return;
    }
    std::string old = firstLabel(names_.instanceName);
    ++instanceNumber_;
    std::string suffix = std::string(" (").append(std::to_string(instanceNumber_)).append(")");
    std::string label = cut(instanceBase_, kMaxLabel - suffix.size()) + suffix;
    names_.instanceName = MakeName({label}).value();
    names_.instanceName.pop_back();
    names_.instanceName += names_.serviceName;
    notes_.push_back("Name \"" + old + "\" is in use on the network; announcing as \"" + label + "\"");
}

// When the next probe after a conflict may go out: at once, unless conflicts come in a storm.
Machine::Clock::time_point Machine::afterConflict(Clock::time_point now) {
    std::erase_if(conflicts_, [now](Clock::time_point t) { return now - t >= kConflictWindow; });
    conflicts_.push_back(now);
    return static_cast<int>(conflicts_.size()) >= kConflictBurst ? now + kConflictPause : now;
}

// Someone else holds a name we are probing for: take the next one and probe again.
void Machine::conflict(Clock::time_point now, bool host) {
    rename(host);
    for (Link& l : links_) {
        if (host) l.host = false;
        l.instance = false;
        l.announcementsLeft = 0;
    }
    startStage(host ? Stage::kHost : Stage::kInstance, afterConflict(now));
}

// Someone else answers with a name we hold (RFC 6762 section 9): the probe decides who keeps it.
void Machine::backToProbing(Clock::time_point now, bool host) {
    for (Link& l : links_) {
        if (host) l.host = false;
        l.instance = false;
        l.announcementsLeft = 0;
    }
    Clock::time_point first = afterConflict(now);
    if (host || stage_ != Stage::kHost) startStage(host ? Stage::kHost : Stage::kInstance, first);
}

void Machine::checkResponse(Clock::time_point now, Link& l, const Message& m) {
    Service s = forLink(l);
    std::vector<Record> instance = ProbeMessage(s).authority;
    for (const auto* section : {&m.answers, &m.additional}) {
        for (const Record& r : *section) {
            if (r.ttl == 0) continue;  // a goodbye claims nothing
            bool host = sameName(r.owner, names_.hostName) && (r.type == kTypeA || r.type == kTypeAAAA) &&
                        !ownAddress(r.data);
            bool ours = sameName(r.owner, names_.instanceName) && (r.type == kTypeSRV || r.type == kTypeTXT) &&
                        std::none_of(instance.begin(), instance.end(),
                                     [&r](const Record& x) { return SameRecord(x, r); });
            if (!host && !ours) continue;
            if (host ? l.host : l.instance) {
                backToProbing(now, host);
            } else if (inClaim(l) && (stage_ == Stage::kHost) == host) {
                conflict(now, host);
            } else {
                continue;
            }
            return;
        }
    }
}

// Two machines probing for one name at once (RFC 6762 section 8.2): the lexicographically
// later records win; the loser waits a second and probes again, and the winner, holding the
// name by then, answers that probe.
void Machine::checkProbe(Clock::time_point now, const Link& l, const Message& m) {
    if (!inClaim(l)) return;
    bool host = stage_ == Stage::kHost;
    const Name& name = host ? names_.hostName : names_.instanceName;
    if (std::none_of(m.questions.begin(), m.questions.end(), [&name](const Question& q) { return sameName(q.name, name); })) {
        return;
    }
    std::vector<Record> theirs;
    for (const Record& r : m.authority) {
        if (sameName(r.owner, name)) theirs.push_back(r);
    }
    if (theirs.empty()) return;
    // Another responder of this machine proposes this machine's addresses: no rival.
    if (host && std::all_of(theirs.begin(), theirs.end(), [this](const Record& r) {
            return (r.type == kTypeA || r.type == kTypeAAAA) && ownAddress(r.data);
        })) {
        return;
    }
    Service s = forLink(l);
    std::vector<Record> ours = host ? HostProbeMessage(s).authority : ProbeMessage(s).authority;
    if (compareSets(ours, theirs) < 0) startStage(stage_, now + kDefer);
}

void Machine::answer(Clock::time_point now, Link& l, const udp::endpoint& from, const Message& m) {
    Replies r = Answer(forLink(l), m);
    // A one-shot asker (RFC 6762 section 6.7) listens on its own port only, and may hold on to
    // what it is told as a plain DNS client would.
    if (from.port() != kPort) {
        Message reply = std::move(r.unicast);
        appendOnce(reply.answers, r.multicast.answers);
        appendOnce(reply.additional, r.multicast.additional);
        std::erase_if(reply.additional, [&reply](const Record& x) {
            return std::any_of(reply.answers.begin(), reply.answers.end(),
                               [&x](const Record& a) { return SameRecord(a, x); });
        });
        if (reply.answers.empty()) return;
        size_t looked = std::min(m.questions.size(), kMaxQuestions);
        reply.questions.assign(m.questions.begin(), m.questions.begin() + static_cast<std::ptrdiff_t>(looked));
        for (auto* section : {&reply.answers, &reply.additional}) {
            for (Record& x : *section) {
                x.cls &= ~kClassTopBit;
                x.ttl = std::min(x.ttl, kLegacyTTL);
            }
        }
        out_.push_back(Send{l.index, from, std::move(reply)});
        return;
    }
    if (!r.unicast.answers.empty()) out_.push_back(Send{l.index, from, std::move(r.unicast)});
    // A probe for a name we hold is answered within a quarter second, not held back a second.
    MulticastLog& log = m.authority.empty() ? l.sent : l.defended;
    if (!r.multicast.answers.empty() && log.Admit(r.multicast, now)) {
        out_.push_back(Send{l.index, std::nullopt, std::move(r.multicast)});
    }
}

void Machine::Receive(Clock::time_point now, unsigned link, const udp::endpoint& from, const Message& m) {
    Link* l = find(link);
    if (l == nullptr) return;
    if (m.response) {
        checkResponse(now, *l, m);
        return;
    }
    if (m.opcode != 0) return;
    if (!m.authority.empty()) checkProbe(now, *l, m);
    answer(now, *l, from, m);
}

std::vector<Send> Machine::TakeSends() { return std::exchange(out_, {}); }

std::vector<std::string> Machine::TakeNotes() { return std::exchange(notes_, {}); }

std::vector<Send> Machine::Goodbye() const {
    std::vector<Send> out;
    for (const Link& l : links_) {
        if (l.instance) out.push_back(Send{l.index, std::nullopt, GoodbyeMessage(forLink(l)), "goodbye"});
    }
    return out;
}

}  // namespace tallyboard::mdns
