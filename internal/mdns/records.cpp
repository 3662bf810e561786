#include "internal/mdns/records.hpp"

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
    uint32_t serviceTTL = goodbye ? 0 : kServiceTTL;
    uint32_t hostTTL = goodbye ? 0 : kHostTTL;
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
    m.authoritative = goodbye;
    m.answers = instanceRecords(s, true, goodbye);
    return m;
}

// Known-answer suppression: the asker already holds our PTR to `target` for at least half its life.
bool known(const Message& query, const Name& target) {
    for (const Record& r : query.answers) {
        if (r.type == kTypePTR && r.target == target && r.ttl >= kServiceTTL / 2) return true;
    }
    return false;
}

}  // namespace

Message ProbeMessage(const Service& s) {
    Message m;
    m.questions.push_back(Question{s.instanceName, kTypePTR, kClassIN});
    m.authority = {srv(s, kClassIN, kServiceTTL), txt(s, kClassIN, kServiceTTL)};
    return m;
}

Message AnnouncementMessage(const Service& s) { return unsolicited(s, false); }

Message GoodbyeMessage(const Service& s) { return unsolicited(s, true); }

std::vector<Reply> Answer(const Service& s, const Message& query) {
    std::vector<Reply> replies;
    if (query.response || query.opcode != 0 || !query.authority.empty()) return replies;
    for (const Question& q : query.questions) {
        Message m;
        m.id = query.id;
        m.response = true;
        m.authoritative = true;
        if (q.name == s.enumerationName) {
            if (known(query, s.serviceName)) continue;
            m.answers.push_back(ptr(s.enumerationName, s.serviceName, kServiceTTL));
        } else if (q.name == s.serviceName) {
            if (known(query, s.instanceName)) continue;
            m.answers.push_back(ptr(s.serviceName, s.instanceName, kServiceTTL));
            m.additional = {srv(s, kClassIN, kServiceTTL), txt(s, kClassIN, kServiceTTL)};
            addAddresses(m.additional, s, kClassIN, kHostTTL);
        } else if (q.name == s.instanceName) {
            m.answers = instanceRecords(s, false, false);
        } else {
            continue;
        }
        replies.push_back(Reply{std::move(m), (q.cls & kClassTopBit) != 0});
    }
    return replies;
}

}  // namespace tallyboard::mdns
