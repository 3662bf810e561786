// The answer table and the unsolicited messages, checked on decoded messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/mdns/records.hpp"

namespace tallyboard::mdns {
namespace {

constexpr uint16_t kFlush = kClassIN | kClassTopBit;

Service testService() {
    Service s;
    s.serviceName = NameFromDotted("_tallyboard._tcp.local.").value();
    s.instanceName = MakeName({"Board", "_tallyboard", "_tcp", "local"}).value();
    s.enumerationName = NameFromDotted("_services._dns-sd._udp.local.").value();
    s.hostName = NameFromDotted("vm.local.").value();
    s.port = 3000;
    s.txt = std::string("\x09port=3000", 10);
    s.ipv4 = {{192, 0, 2, 1}};
    s.ipv6 = {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    return s;
}

// "TYPE owner->target class ttl" per record, so a table row reads like the wire.
std::vector<std::string> show(const std::vector<Record>& records) {
    std::vector<std::string> out;
    for (const Record& r : records) {
        std::string t = r.type == kTypePTR ? "PTR" : r.type == kTypeSRV ? "SRV" : r.type == kTypeTXT ? "TXT"
                      : r.type == kTypeA   ? "A"   : r.type == kTypeAAAA ? "AAAA" : "?";
        t.append(" ").append(NameText(r.owner));
        if (!r.target.empty()) t.append("->").append(NameText(r.target));
        if (r.cls & kClassTopBit) t.append(" flush");
        t.append(" ").append(std::to_string(r.ttl));
        out.push_back(t);
    }
    return out;
}

const std::vector<std::string> kInstanceAnswer = {
    "SRV Board._tallyboard._tcp.local.->vm.local. flush 3200",
    "TXT Board._tallyboard._tcp.local. flush 3200",
    "PTR _tallyboard._tcp.local.->Board._tallyboard._tcp.local. 3200",
    "PTR _services._dns-sd._udp.local.->_tallyboard._tcp.local. 3200",
    "A vm.local. 120",
    "AAAA vm.local. 120",
};

TEST(Answer, Table) {
    Service s = testService();
    Name upper = MakeName({"Board", "_TALLYBOARD", "_tcp", "local"}).value();
    struct Case {
        const char* what;
        Name name;
        uint16_t type;
        std::vector<std::string> answers;  // empty: no reply at all
        std::vector<std::string> additional;
    };
    std::vector<Case> cases = {
        {"enumeration", s.enumerationName, kTypePTR,
         {"PTR _services._dns-sd._udp.local.->_tallyboard._tcp.local. 3200"}, {}},
        {"service", s.serviceName, kTypePTR,
         {"PTR _tallyboard._tcp.local.->Board._tallyboard._tcp.local. 3200"},
         {"SRV Board._tallyboard._tcp.local.->vm.local. 3200", "TXT Board._tallyboard._tcp.local. 3200",
          "A vm.local. 120", "AAAA vm.local. 120"}},
        {"service, type decides nothing", s.serviceName, kTypeA,
         {"PTR _tallyboard._tcp.local.->Board._tallyboard._tcp.local. 3200"},
         {"SRV Board._tallyboard._tcp.local.->vm.local. 3200", "TXT Board._tallyboard._tcp.local. 3200",
          "A vm.local. 120", "AAAA vm.local. 120"}},
        {"instance", s.instanceName, kTypeSRV, kInstanceAnswer, {}},
        {"instance, any type", s.instanceName, 255, kInstanceAnswer, {}},
        {"host name", s.hostName, kTypeA, {}, {}},
        {"letter case differs", upper, kTypePTR, {}, {}},
        {"other", NameFromDotted("_http._tcp.local.").value(), kTypePTR, {}, {}},
    };
    for (const Case& c : cases) {
        Message query{.id = 4242, .recursionDesired = true, .questions = {{c.name, c.type, kClassIN}}};
        std::vector<Reply> replies = Answer(s, query);
        if (c.answers.empty()) {
            EXPECT_TRUE(replies.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(replies.size(), 1u) << c.what;
        const Message& m = replies[0].message;
        EXPECT_FALSE(replies[0].unicast) << c.what;
        EXPECT_EQ(m.id, 4242) << c.what;
        EXPECT_TRUE(m.response && m.authoritative && !m.recursionDesired) << c.what;
        EXPECT_TRUE(m.questions.empty() && m.authority.empty()) << c.what;
        EXPECT_EQ(show(m.answers), c.answers) << c.what;
        EXPECT_EQ(show(m.additional), c.additional) << c.what;
    }
}

TEST(Answer, EachQuestionOnItsOwnAndUnicastBit) {
    Service s = testService();
    Message query{.questions = {{s.serviceName, kTypePTR, kClassIN | kClassTopBit},
                                {s.hostName, kTypeA, kClassIN},
                                {s.enumerationName, kTypePTR, kClassIN}}};
    std::vector<Reply> replies = Answer(s, query);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_TRUE(replies[0].unicast);
    EXPECT_EQ(replies[0].message.answers[0].target, s.instanceName);
    EXPECT_FALSE(replies[1].unicast);
    EXPECT_EQ(replies[1].message.answers[0].target, s.serviceName);
}

TEST(Answer, KnownAnswerSuppression) {
    Service s = testService();
    Name other = MakeName({"Other", "_tallyboard", "_tcp", "local"}).value();
    struct Case {
        const char* what;
        Name question;
        Record known;
        bool answered;
    };
    auto ptr = [](const Name& owner, const Name& target, uint32_t ttl) {
        return Record{.owner = owner, .type = kTypePTR, .cls = kClassIN, .ttl = ttl, .target = target};
    };
    std::vector<Case> cases = {
        {"service, TTL 1600", s.serviceName, ptr(s.serviceName, s.instanceName, 1600), false},
        {"service, TTL 1599", s.serviceName, ptr(s.serviceName, s.instanceName, 1599), true},
        {"service, another instance", s.serviceName, ptr(s.serviceName, other, 3200), true},
        {"enumeration, TTL 1600", s.enumerationName, ptr(s.enumerationName, s.serviceName, 1600), false},
        {"enumeration, TTL 1599", s.enumerationName, ptr(s.enumerationName, s.serviceName, 1599), true},
        {"instance is never suppressed", s.instanceName, ptr(s.serviceName, s.instanceName, 3200), true},
    };
    for (const Case& c : cases) {
        Message query{.questions = {{c.question, kTypePTR, kClassIN}}, .answers = {c.known}};
        EXPECT_EQ(Answer(s, query).size(), c.answered ? 1u : 0u) << c.what;
    }
}

TEST(Answer, IgnoresResponsesAndQueriesWithAuthority) {
    Service s = testService();
    Question q{s.serviceName, kTypePTR, kClassIN};
    EXPECT_TRUE(Answer(s, Message{.response = true, .questions = {q}}).empty());
    EXPECT_TRUE(Answer(s, ProbeMessage(s)).empty());  // our own probe, looped back
    Message withAuthority{.questions = {q}, .authority = ProbeMessage(s).authority};
    EXPECT_TRUE(Answer(s, withAuthority).empty());
}

TEST(Unsolicited, ProbeAnnouncementGoodbye) {
    Service s = testService();
    Message probe = ProbeMessage(s);
    EXPECT_FALSE(probe.response);
    EXPECT_EQ(probe.questions, (std::vector<Question>{{s.instanceName, kTypePTR, kClassIN}}));
    EXPECT_EQ(show(probe.authority), (std::vector<std::string>{"SRV Board._tallyboard._tcp.local.->vm.local. 3200",
                                                               "TXT Board._tallyboard._tcp.local. 3200"}));

    std::vector<std::string> announced = kInstanceAnswer;
    announced[4] = "A vm.local. flush 120";
    announced[5] = "AAAA vm.local. flush 120";
    Message a = AnnouncementMessage(s);
    EXPECT_TRUE(a.response && !a.authoritative && a.questions.empty());
    EXPECT_EQ(show(a.answers), announced);
    EXPECT_TRUE(a.additional.empty());

    Message g = GoodbyeMessage(s);
    EXPECT_TRUE(g.response);
    for (std::string& line : announced) line = line.substr(0, line.rfind(' ')) + " 0";
    EXPECT_EQ(show(g.answers), announced);
}

}  // namespace
}  // namespace tallyboard::mdns
