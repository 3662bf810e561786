// The answer table and the unsolicited messages, checked on decoded messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/mdns/records.hpp"

namespace tallyboard::mdns {
namespace {

constexpr uint16_t kFlush = kClassIN | kClassTopBit;

// Builds the one service every expectation in this file is written against: one IPv4 and one IPv6
// address, port 3000, and the names spelled out in kInstanceAnswer and the case tables. Changing a
// field here means rewriting those rows.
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
        // Any type outside the five the service publishes prints as "?", so a stray record still
        // shows up as a mismatching row instead of vanishing.
        std::string t = r.type == kTypePTR ? "PTR" : r.type == kTypeSRV ? "SRV" : r.type == kTypeTXT ? "TXT"
                      : r.type == kTypeA   ? "A"   : r.type == kTypeAAAA ? "AAAA" : "?";
        t.append(" ").append(NameText(r.owner));
        // Only PTR and SRV rows set target. TXT, A and AAAA carry their payload in data, which
        // show leaves out, so rows compare names, the flush flag and TTL but not addresses, port
        // or text.
        if (!r.target.empty()) t.append("->").append(NameText(r.target));
        // On a record the top class bit is the cache-flush bit. Rows print it as "flush" so the
        // tables can tell the unique SRV, TXT and address records from the shared PTRs.
        if (r.cls & kClassTopBit) t.append(" flush");
        // The TTL stays the last word of the row; the goodbye check relies on this when it cuts
        // each row at its last space.
        t.append(" ").append(std::to_string(r.ttl));
        out.push_back(t);
    }
    return out;
}

// Full reply to a question on the instance name. Vector equality is order-sensitive, so this is
// also the order Answer emits. The announcement check rewrites rows 4 and 5 by index, assuming
// they are A and AAAA.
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
    // A service PTR question pulls SRV, TXT, A and AAAA in as additional records without the flush
    // bit, while the instance question lists them as answers with it. On the service name the
    // question type is ignored. An uppercase label gets no reply, so names are compared with
    // letter case. A host-name question of another type gets nothing.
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
        {"instance, any type", s.instanceName, kTypeANY, kInstanceAnswer, {}},
        {"host name, A", s.hostName, kTypeA, {"A vm.local. 120"}, {"AAAA vm.local. 120"}},
        {"host name, AAAA", s.hostName, kTypeAAAA, {"AAAA vm.local. 120"}, {"A vm.local. 120"}},
        {"host name, any type", s.hostName, kTypeANY, {"A vm.local. 120", "AAAA vm.local. 120"}, {}},
        {"host name, other type", s.hostName, kTypeTXT, {}, {}},
        {"letter case differs", upper, kTypePTR, {}, {}},
        {"other", NameFromDotted("_http._tcp.local.").value(), kTypePTR, {}, {}},
    };
    for (const Case& c : cases) {
        // Id 4242 and the recursion-desired flag let the loop check that the reply echoes the id
        // but clears that flag.
        Message query{.id = 4242, .recursionDesired = true, .questions = {{c.name, c.type, kClassIN}}};
        Replies replies = Answer(s, query);
        // Every question here has the top class bit clear, so nothing may go into the unicast
        // reply.
        EXPECT_TRUE(replies.unicast.answers.empty()) << c.what;
        const Message& m = replies.multicast;
        EXPECT_EQ(m.id, 4242) << c.what;
        EXPECT_TRUE(m.response && m.authoritative && !m.recursionDesired) << c.what;
        // The reply echoes no questions and carries no authority section.
        EXPECT_TRUE(m.questions.empty() && m.authority.empty()) << c.what;
        EXPECT_EQ(show(m.answers), c.answers) << c.what;
        EXPECT_EQ(show(m.additional), c.additional) << c.what;
    }
}

// One message per way of sending, whatever the questions: repeated names are answered once,
// every record appears once, and an answer is not repeated among the additional records.
TEST(Answer, MergesQuestionsIntoOneMessagePerWay) {
    Service s = testService();
    // Many identical instance questions; the first case expects the six instance rows exactly
    // once, so repeats must collapse rather than multiply.
    std::vector<Question> flood(1490, Question{s.instanceName, kTypeSRV, kClassIN});
    struct Case {
        const char* what;
        std::vector<Question> questions;
        std::vector<std::string> unicast, multicast, multicastAdditional;
    };
    // In "service, host, enumeration" the answers follow question order, and the additional
    // section drops A because it is already an answer. "service then instance" uses type 255,
    // matching the table's "any type" rows, and ends with an empty additional section. The last
    // case asks the same question with and without the top bit, and each way carries the PTR once.
    std::vector<Case> cases = {
        {"1490 copies of the instance question", flood, {}, kInstanceAnswer, {}},
        {"service, host, enumeration",
         {{s.serviceName, kTypePTR, kClassIN}, {s.hostName, kTypeA, kClassIN}, {s.enumerationName, kTypePTR, kClassIN}},
         {},
         {"PTR _tallyboard._tcp.local.->Board._tallyboard._tcp.local. 3200", "A vm.local. 120",
          "PTR _services._dns-sd._udp.local.->_tallyboard._tcp.local. 3200"},
         {"SRV Board._tallyboard._tcp.local.->vm.local. 3200", "TXT Board._tallyboard._tcp.local. 3200",
          "AAAA vm.local. 120"}},
        // SRV, TXT and the addresses are answers now, so nothing is left to add.
        {"service then instance",
         {{s.serviceName, kTypePTR, kClassIN}, {s.instanceName, 255, kClassIN}},
         {},
         {"PTR _tallyboard._tcp.local.->Board._tallyboard._tcp.local. 3200",
          "SRV Board._tallyboard._tcp.local.->vm.local. flush 3200", "TXT Board._tallyboard._tcp.local. flush 3200",
          "PTR _services._dns-sd._udp.local.->_tallyboard._tcp.local. 3200", "A vm.local. 120", "AAAA vm.local. 120"},
         {}},
        {"unicast and multicast questions",
         {{s.enumerationName, kTypePTR, kClassIN | kClassTopBit}, {s.enumerationName, kTypePTR, kClassIN},
          {s.enumerationName, kTypePTR, kClassIN | kClassTopBit}},
         {"PTR _services._dns-sd._udp.local.->_tallyboard._tcp.local. 3200"},
         {"PTR _services._dns-sd._udp.local.->_tallyboard._tcp.local. 3200"},
         {}},
    };
    for (const Case& c : cases) {
        Replies r = Answer(s, Message{.questions = c.questions});
        EXPECT_EQ(show(r.unicast.answers), c.unicast) << c.what;
        // No case here sends a unicast question that brings additional records, so the unicast
        // additional section stays empty.
        EXPECT_TRUE(r.unicast.additional.empty()) << c.what;
        EXPECT_EQ(show(r.multicast.answers), c.multicast) << c.what;
        EXPECT_EQ(show(r.multicast.additional), c.multicastAdditional) << c.what;
    }
    Question unicast{s.serviceName, kTypePTR, kClassIN | kClassTopBit};
    // The same flood, but asking for a unicast reply on the service name: one PTR answer and its
    // four additional records go unicast, and the multicast message stays empty.
    Replies qu = Answer(s, Message{.questions = std::vector<Question>(1490, unicast)});
    EXPECT_EQ(qu.unicast.answers.size(), 1u);
    EXPECT_EQ(qu.unicast.additional.size(), 4u);
    EXPECT_TRUE(qu.multicast.answers.empty());
}

// Only the first kMaxQuestions questions are looked at.
TEST(Answer, LooksAtALimitedNumberOfQuestions) {
    Service s = testService();
    // With kMaxQuestions - 1 unrelated questions first, the service question sits at index
    // kMaxQuestions - 1, the last one looked at, and is answered. With kMaxQuestions before it, it
    // sits at index kMaxQuestions and is ignored.
    for (size_t before : {kMaxQuestions - 1, kMaxQuestions}) {
        Name other = NameFromDotted("_http._tcp.local.").value();
        // The filler uses a name the service does not hold, so it brings no answers of its own.
        Message query{.questions = std::vector<Question>(before, Question{other, kTypeA, kClassIN})};
        query.questions.push_back({s.serviceName, kTypePTR, kClassIN});
        EXPECT_EQ(Answer(s, query).multicast.answers.size(), before < kMaxQuestions ? 1u : 0u) << before;
    }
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
    // Builds a plain-class PTR to list as a known answer, with the TTL the asker claims to still
    // hold.
    auto ptr = [](const Name& owner, const Name& target, uint32_t ttl) {
        return Record{.owner = owner, .type = kTypePTR, .cls = kClassIN, .ttl = ttl, .target = target};
    };
    // The service's PTRs go out with TTL 3200. A known answer with the same owner and target and
    // at least half of that, 1600, suppresses the PTR, while 1599 or a different target does not.
    // The last case asks on the instance name and lists the full-TTL service PTR, one of the
    // instance reply's own rows, yet the reply still has answers.
    std::vector<Case> cases = {
        {"service, TTL 1600", s.serviceName, ptr(s.serviceName, s.instanceName, 1600), false},
        {"service, TTL 1599", s.serviceName, ptr(s.serviceName, s.instanceName, 1599), true},
        {"service, another instance", s.serviceName, ptr(s.serviceName, other, 3200), true},
        {"enumeration, TTL 1600", s.enumerationName, ptr(s.enumerationName, s.serviceName, 1600), false},
        {"enumeration, TTL 1599", s.enumerationName, ptr(s.enumerationName, s.serviceName, 1599), true},
        {"instance is never suppressed", s.instanceName, ptr(s.serviceName, s.instanceName, 3200), true},
    };
    for (const Case& c : cases) {
        // Answers inside a query are its known-answer list.
        Message query{.questions = {{c.question, kTypePTR, kClassIN}}, .answers = {c.known}};
        EXPECT_EQ(Answer(s, query).multicast.answers.empty(), !c.answered) << c.what;
    }
}

TEST(Answer, IgnoresResponses) {
    Service s = testService();
    Question q{s.serviceName, kTypePTR, kClassIN | kClassTopBit};
    Question qm{s.serviceName, kTypePTR, kClassIN};
    // A message marked as a response is not answered at all, even with one question asking for
    // unicast and one for multicast.
    Replies r = Answer(s, Message{.response = true, .questions = {q, qm}});
    EXPECT_TRUE(r.unicast.answers.empty() && r.multicast.answers.empty());
}

// A probe from another machine for a name we hold gets our records, so that it picks another
// name; a name not yet claimed is not answered for.
TEST(Answer, ProbesForClaimedNames) {
    struct Case {
        const char* what;
        bool hostClaimed, instanceClaimed;
        bool hostProbe;
        std::vector<std::string> answers;
    };
    std::vector<Case> cases = {
        {"host name held", true, false, true, {"A vm.local. 120", "AAAA vm.local. 120"}},
        {"host name not yet held", false, false, true, {}},
        {"instance held", true, true, false, kInstanceAnswer},
        {"instance not yet held", true, false, false, {}},
    };
    for (const Case& c : cases) {
        Service s = testService();
        // The rival has the same names but a different address and port, so its probe's authority
        // records differ from ours.
        Service rival = s;
        rival.ipv4 = {{192, 0, 2, 9}};
        rival.port = 4000;
        s.hostClaimed = c.hostClaimed;
        // Only these two flags change between cases. The last case holds the host name but not the
        // instance, so the instance probe goes by instanceClaimed alone.
        s.instanceClaimed = c.instanceClaimed;
        // HostProbeMessage asks about the host name and ProbeMessage about the instance name, as
        // the Unsolicited test checks.
        Replies r = Answer(s, c.hostProbe ? HostProbeMessage(rival) : ProbeMessage(rival));
        // A held host name answers with A and AAAA only, and a held instance with the full
        // instance rows. Replies to probes go multicast only.
        EXPECT_EQ(show(r.multicast.answers), c.answers) << c.what;
        EXPECT_TRUE(r.unicast.answers.empty()) << c.what;
    }
}

// A record goes out on an interface at most once a second; a reply keeps only what is due.
TEST(MulticastLog, HoldsBackWhatWentOutWithinASecond) {
    Service s = testService();
    using namespace std::chrono_literals;
    // A default time point; only the distances from it in each Admit call matter.
    MulticastLog::Clock::time_point t0{};
    auto service = [&s] { return Answer(s, Message{.questions = {{s.serviceName, kTypePTR, kClassIN}}}).multicast; };
    auto instance = [&s] { return Answer(s, Message{.questions = {{s.instanceName, kTypeSRV, kClassIN}}}).multicast; };

    MulticastLog log;
    Message m = service();
    // Nothing was sent yet, so Admit returns true and, per the next line, leaves the message as
    // built.
    ASSERT_TRUE(log.Admit(m, t0));
    EXPECT_EQ(m, service());
    m = service();
    // At 999 ms every row of the service reply, answers and additional, went out at t0, so nothing
    // is left and Admit refuses.
    EXPECT_FALSE(log.Admit(m, t0 + 999ms));
    // The instance answer still brings what the service reply did not carry.
    m = instance();
    // At 500 ms the instance reply shares five rows with the service reply sent at t0: the service
    // PTR, plus SRV, TXT, A and AAAA, which went out as additional records without the flush bit.
    // They are cut although SRV and TXT here carry that bit, so the log matches rows regardless of
    // it. Only the enumeration PTR is left.
    ASSERT_TRUE(log.Admit(m, t0 + 500ms));
    EXPECT_EQ(show(m.answers), (std::vector<std::string>{
                                   "PTR _services._dns-sd._udp.local.->_tallyboard._tcp.local. 3200"}));
    m = service();
    // Exactly one second after t0 the service rows are due again, so the limit is reached at 1 s,
    // not after it.
    EXPECT_TRUE(log.Admit(m, t0 + 1s));
    EXPECT_EQ(m, service());
    m = instance();
    EXPECT_FALSE(log.Admit(m, t0 + 1400ms));  // all of it went out at 0.5 s or at 1 s

    // Announcements are noted whatever flags and TTLs they carry.
    MulticastLog announced;
    // Note records the announcement's rows as sent at t0 without changing or filtering anything.
    announced.Note(AnnouncementMessage(s), t0);
    m = instance();
    // 900 ms after the announcement every instance row counts as sent, although the announcement
    // sets the flush bit on A and AAAA.
    EXPECT_FALSE(announced.Admit(m, t0 + 900ms));
    m = instance();
    EXPECT_TRUE(announced.Admit(m, t0 + 1s));
}

TEST(Unsolicited, ProbeAnnouncementGoodbye) {
    Service s = testService();
    Message probe = ProbeMessage(s);
    EXPECT_FALSE(probe.response);
    EXPECT_EQ(probe.questions, (std::vector<Question>{{s.instanceName, kTypeANY, kClassIN}}));
    // A probe asks type ANY on the instance name and proposes SRV and TXT in the authority
    // section, without the flush bit.
    EXPECT_EQ(show(probe.authority), (std::vector<std::string>{"SRV Board._tallyboard._tcp.local.->vm.local. 3200",
                                                               "TXT Board._tallyboard._tcp.local. 3200"}));
    Message hostProbe = HostProbeMessage(s);
    EXPECT_FALSE(hostProbe.response);
    EXPECT_EQ(hostProbe.questions, (std::vector<Question>{{s.hostName, kTypeANY, kClassIN}}));
    // The host probe proposes the address records the same way.
    EXPECT_EQ(show(hostProbe.authority), (std::vector<std::string>{"A vm.local. 120", "AAAA vm.local. 120"}));

    std::vector<std::string> announced = kInstanceAnswer;
    // An announcement is the instance reply with the flush bit set on the address records too.
    announced[4] = "A vm.local. flush 120";
    announced[5] = "AAAA vm.local. flush 120";
    Message a = AnnouncementMessage(s);
    // Unlike a reply to a query, the announcement is not flagged authoritative.
    EXPECT_TRUE(a.response && !a.authoritative && a.questions.empty());
    EXPECT_EQ(show(a.answers), announced);
    EXPECT_TRUE(a.additional.empty());

    Message g = GoodbyeMessage(s);
    EXPECT_TRUE(g.response);
    // A goodbye repeats the announcement rows with TTL 0, so "A vm.local. flush 120" becomes "A
    // vm.local. flush 0".
    for (std::string& line : announced) line = line.substr(0, line.rfind(' ')) + " 0";
    EXPECT_EQ(show(g.answers), announced);
}

}  // namespace
}  // namespace tallyboard::mdns
