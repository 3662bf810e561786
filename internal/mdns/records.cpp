/*
 * Builds the service's records and the messages made of them: the host and instance probes,
 * announcements, goodbyes and the replies to queries. Answer maps each question to one of our
 * claimed names and picks records per name and per way of sending. It merges them through
 * SameRecord, which ignores TTL and the cache-flush bit. MulticastLog keeps one send time per
 * distinct record and strips those multicast within its interval.
 */
#include "internal/mdns/records.hpp"

#include <algorithm>
#include <span>

namespace tallyboard::mdns {
namespace {

Record ptr(const Name& owner, const Name& target, uint32_t ttl) {
    return Record{.owner = owner, .type = kTypePTR, .cls = kClassIN, .ttl = ttl, .target = target};
}

Record srv(const Service& s, uint16_t cls, uint32_t ttl) {
    return Record{.owner = s.instanceName, .type = kTypeSRV, .cls = cls, .ttl = ttl, .target = s.hostName,
                  .port = s.port};
}

Record txt(const Service& s, uint16_t cls, uint32_t ttl) {
    return Record{.owner = s.instanceName, .type = kTypeTXT, .cls = cls, .ttl = ttl, .data = s.txt};
}

void addAddresses(std::vector<Record>& out, const Service& s, uint16_t cls, uint32_t ttl) {
    for (const auto& a : s.ipv4) {
        out.push_back(Record{.owner = s.hostName, .type = kTypeA, .cls = cls, .ttl = ttl,
                             .data = std::string(a.begin(), a.end())});
    }
    for (const auto& a : s.ipv6) {
        out.push_back(Record{.owner = s.hostName, .type = kTypeAAAA, .cls = cls, .ttl = ttl,
                             .data = std::string(a.begin(), a.end())});
    }
}

// SRV, TXT, both PTRs, A, AAAA: the answer to a question for the instance name, and the body
// of announcements and the goodbye. `flushAddresses` sets the cache-flush bit on A and AAAA too.
std::vector<Record> instanceRecords(const Service& s, bool flushAddresses, bool goodbye) {
    // A goodbye zeroes every TTL, so caches drop the records at once.
    uint32_t serviceTTL = goodbye ? 0 : kServiceTTL;
    uint32_t hostTTL = goodbye ? 0 : kHostTTL;
    // SRV and TXT always carry the cache-flush bit; the PTRs, built by ptr with plain kClassIN,
    // never do.
    std::vector<Record> out = {
        srv(s, kClassIN | kClassTopBit, serviceTTL),
        txt(s, kClassIN | kClassTopBit, serviceTTL),
        ptr(s.serviceName, s.instanceName, serviceTTL),
        ptr(s.enumerationName, s.serviceName, serviceTTL),
    };
    addAddresses(out, s, flushAddresses ? kClassIN | kClassTopBit : kClassIN, hostTTL);
    return out;
}

Message unsolicited(const Service& s, bool goodbye) {
    Message m;
    m.response = true;
    // Only the goodbye is marked authoritative; neither message carries questions.
    m.authoritative = goodbye;
    m.answers = instanceRecords(s, true, goodbye);
    return m;
}

// Known-answer suppression: the asker already holds our PTR to `target` for at least half its life.
bool known(const Message& query, const Name& target) {
    for (const Record& r : query.answers) {
        // With kServiceTTL 3200, a known PTR with TTL 1600 suppresses our answer, and one with
        // 1599 does not.
        if (r.type == kTypePTR && r.target == target && r.ttl >= kServiceTTL / 2) return true;
    }
    return false;
}

// The values index Answer's done table, and kNotOurs is also its size.
enum Ours { kEnumeration, kService, kInstance, kHost, kNotOurs };

Ours ours(const Service& s, const Name& name) {
    // Until a name is claimed this returns kNotOurs, so Answer says nothing for it.
    if (s.instanceClaimed) {
        if (name == s.enumerationName) return kEnumeration;
        if (name == s.serviceName) return kService;
        if (name == s.instanceName) return kInstance;
    }
    if (s.hostClaimed && name == s.hostName) return kHost;
    return kNotOurs;
}

bool holds(const std::vector<Record>& records, const Record& r) {
    return std::any_of(records.begin(), records.end(), [&r](const Record& x) { return SameRecord(x, r); });
}

// The host's address records of one family, or of both.
std::vector<Record> addresses(const Service& s, uint16_t type) {
    std::vector<Record> all;
    addAddresses(all, s, kClassIN, kHostTTL);
    // kTypeANY keeps both families; kTypeAAAA keeps only the AAAA records.
    std::erase_if(all, [type](const Record& r) { return type != kTypeANY && r.type != type; });
    return all;
}

// The first copy of a record is kept, so records stay in the order they first appeared.
void merge(std::vector<Record>& into, const std::vector<Record>& records) {
    for (const Record& r : records) {
        if (!holds(into, r)) into.push_back(r);
    }
}

}  // namespace

bool SameRecord(const Record& a, const Record& b) {
    // TTL is not compared, so a goodbye's zero-TTL record matches the announced one.
    return a.type == b.type && (a.cls & ~kClassTopBit) == (b.cls & ~kClassTopBit) && a.owner == b.owner &&
           a.target == b.target && a.port == b.port && a.data == b.data;
}

Message HostProbeMessage(const Service& s) {
    Message m;
    // The authority section holds the address records proposed for the host name, without the
    // cache-flush bit.
    m.questions.push_back(Question{s.hostName, kTypeANY, kClassIN});
    addAddresses(m.authority, s, kClassIN, kHostTTL);
    return m;
}

Message ProbeMessage(const Service& s) {
    Message m;
    m.questions.push_back(Question{s.instanceName, kTypeANY, kClassIN});
    m.authority = {srv(s, kClassIN, kServiceTTL), txt(s, kClassIN, kServiceTTL)};
    return m;
}

Message AnnouncementMessage(const Service& s) { return unsolicited(s, false); }

Message GoodbyeMessage(const Service& s) { return unsolicited(s, true); }

Replies Answer(const Service& s, const Message& query) {
    Replies out;
    // The id and flags are set before the early return, so even an ignored query yields two empty
    // replies.
    for (Message* m : {&out.unicast, &out.multicast}) {
        m->id = query.id;
        m->response = true;
        m->authoritative = true;
    }
    if (query.response || query.opcode != 0) return out;
    // Each of our names is answered once per way of sending, however often it is asked.
    std::array<std::array<bool, 2>, kNotOurs> done{};
    // For a query with 100 questions, the last 36 are never looked at.
    size_t looked = std::min(query.questions.size(), kMaxQuestions);
    for (const Question& q : std::span(query.questions).first(looked)) {
        // The top bit of the question class asks for a unicast reply and chooses which message is
        // filled.
        bool unicast = (q.cls & kClassTopBit) != 0;
        Ours which = ours(s, q.name);
        // Asking for the service name twice by multicast answers it once; once unicast and once
        // multicast answers it in both messages.
        if (which == kNotOurs || done[which][unicast]) continue;
        done[which][unicast] = true;
        Message& m = unicast ? out.unicast : out.multicast;
        // When known-answer suppression applies, none of the later branches matches, so that
        // question adds nothing.
        if (which == kEnumeration && !known(query, s.serviceName)) {
            merge(m.answers, {ptr(s.enumerationName, s.serviceName, kServiceTTL)});
        } else if (which == kService && !known(query, s.instanceName)) {
            merge(m.answers, {ptr(s.serviceName, s.instanceName, kServiceTTL)});
            // The additional records let the asker resolve the instance and host without a second
            // query.
            std::vector<Record> additional = {srv(s, kClassIN, kServiceTTL), txt(s, kClassIN, kServiceTTL)};
            addAddresses(additional, s, kClassIN, kHostTTL);
            merge(m.additional, additional);
        } else if (which == kInstance) {
            // An instance question is answered whatever type it asks, with no known-answer check.
            merge(m.answers, instanceRecords(s, false, false));
        } else if (which == kHost && (q.type == kTypeA || q.type == kTypeAAAA || q.type == kTypeANY)) {
            // The other family rides along, so that an asker of one has both.
            merge(m.answers, addresses(s, q.type));
            // For an ANY question, both families go into the answers and AAAA also into the
            // additional records; the pass below removes that duplicate.
            merge(m.additional, addresses(s, q.type == kTypeA ? kTypeAAAA : kTypeA));
        }
    }
    // A record that is an answer is not repeated as an additional one.
    for (Message* m : {&out.unicast, &out.multicast}) {
        // This runs after all questions, so it also catches overlaps between records brought in by
        // different names.
        std::erase_if(m->additional, [m](const Record& r) { return holds(m->answers, r); });
    }
    return out;
}

bool MulticastLog::Admit(Message& m, Clock::time_point now) {
    auto recent = [this, now](const Record& r) {
        return std::any_of(sent_.begin(), sent_.end(),
                           [&](const auto& e) { return SameRecord(e.first, r) && now - e.second < interval_; });
    };
    std::erase_if(m.answers, recent);
    std::erase_if(m.additional, recent);
    // When every answer was recent, the surviving additional records are not noted either, so they
    // can still go out in the next message.
    if (m.answers.empty()) return false;
    Note(m, now);
    return true;
}

void MulticastLog::Note(const Message& m, Clock::time_point now) {
    for (const auto* records : {&m.answers, &m.additional}) {
        for (const Record& r : *records) {
            // Matching by SameRecord updates the existing entry even when TTL or flush bit differ,
            // keeping one entry per record.
            auto it = std::find_if(sent_.begin(), sent_.end(), [&r](const auto& e) { return SameRecord(e.first, r); });
            if (it != sent_.end()) {
                it->second = now;
            } else {
                sent_.emplace_back(r, now);
            }
        }
    }
}

}  // namespace tallyboard::mdns
