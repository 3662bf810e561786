// The DNS codec: exact bytes for a known message, round trips, and hostile input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/mdns/records.hpp"
#include "internal/mdns/wire.hpp"

namespace tallyboard::mdns {
namespace {

// Shorthand for names the tests know are valid; it calls value() without checking for failure.
Name name(std::string_view dotted) { return NameFromDotted(dotted).value(); }

// Takes ints so a table can mix character literals and byte values; each is narrowed to uint8_t.
std::vector<uint8_t> bytes(std::initializer_list<int> b) { return std::vector<uint8_t>(b.begin(), b.end()); }

TEST(Names, BuildAndShow) {
    // A Name holds the wire form: each label behind its length byte, ending with a zero byte. Here
    // that is 1+11+1+4+1+5+1 = 24 bytes.
    EXPECT_EQ(name("_tallyboard._tcp.local."), std::string("\x0b_tallyboard\x04_tcp\x05local\x00", 24));
    // The trailing dot is optional in dotted input.
    EXPECT_EQ(name("a.b"), name("a.b."));
    EXPECT_EQ(NameText(name("_tallyboard._tcp.local.")), "_tallyboard._tcp.local.");
    // MakeName keeps "Board.v2" as one label, but NameText prints it without escaping, so its text
    // cannot be told from three labels.
    EXPECT_EQ(NameText(MakeName({"Board.v2", "local"}).value()), "Board.v2.local.");
    // No labels is the root name, shown as ".".
    EXPECT_EQ(NameText(MakeName({}).value()), ".");
    EXPECT_FALSE(MakeName({"a", ""}));
    // 63 bytes is the longest label accepted.
    EXPECT_FALSE(MakeName({std::string(64, 'x')}));
    EXPECT_TRUE(MakeName({std::string(63, 'x')}));
    // Four 63-byte labels take 4 × 64 + 1 = 257 bytes on the wire, past the 255-byte name limit,
    // so they are refused although each label is valid.
    EXPECT_FALSE(MakeName({std::string(63, 'x'), std::string(63, 'x'), std::string(63, 'x'), std::string(63, 'x')}));
    EXPECT_FALSE(NameFromDotted("a..b"));
    // Dotted text with an empty label, whether in the middle or at the start, is refused.
    EXPECT_FALSE(NameFromDotted(".a"));
}

// A reply with a unicast PTR and a cache-flush TXT: header flags, raw class bits and a
// compression pointer to the owner name written first.
TEST(Encode, ExactBytes) {
    Message m;
    m.id = 0x1234;
    m.response = true;
    m.authoritative = true;
    Name svc = name("_x._tcp.local.");
    // A label containing a space is accepted, so labels are raw bytes here, not host-name text.
    Name inst = MakeName({"A b", "_x", "_tcp", "local"}).value();
    m.answers.push_back(Record{.owner = svc, .type = kTypePTR, .cls = 1, .ttl = 3200, .target = inst});
    m.additional.push_back(
        Record{.owner = inst, .type = kTypeTXT, .cls = 0x8001, .ttl = 0x01020304, .data = std::string("\x02p=", 3)});
    std::vector<uint8_t> want = bytes({
        0x12, 0x34, 0x84, 0x00, 0, 0, 0, 1, 0, 0, 0, 1,          // header: QR AA, 1 answer, 1 additional
        2, '_', 'x', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0,  // offset 12
        0, 12, 0, 1, 0, 0, 0x0c, 0x80, 0, 6,                     // PTR IN 3200, rdlength 6
        3, 'A', ' ', 'b', 0xc0, 12,                              // offset 37: "A b" + pointer
        0xc0, 37, 0, 16, 0x80, 1, 1, 2, 3, 4, 0, 3, 2, 'p', '=', // TXT, cache-flush, TTL
    });
    // The same bytes check both directions: encoding must produce this exact compression, and
    // decoding must give back the same message, raw class included.
    EXPECT_EQ(Encode(m).value(), want);
    EXPECT_EQ(Decode(want).value(), m);
}

Service testService() {
    Service s;
    s.serviceName = name("_tallyboard._tcp.local.");
    // An instance label containing a dot, plus two IPv4 addresses below, so round trips cover
    // several address records and a label NameText shows ambiguously.
    s.instanceName = MakeName({"Test.Board", "_tallyboard", "_tcp", "local"}).value();
    s.enumerationName = name("_services._dns-sd._udp.local.");
    s.hostName = name("vm.local.");
    s.port = 3000;
    s.txt = std::string("\x09port=3000", 10);
    s.ipv4 = {{192, 0, 2, 1}, {192, 0, 2, 9}};
    s.ipv6 = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    return s;
}

TEST(Encode, RoundTrips) {
    Service s = testService();
    Message query;
    query.id = 77;
    query.questions = {{s.serviceName, kTypePTR, kClassIN | kClassTopBit}, {s.hostName, kTypeA, kClassIN}};
    query.answers = {Record{.owner = s.serviceName, .type = kTypePTR, .cls = 1, .ttl = 1600, .target = s.instanceName}};
    // The three unsolicited messages, plus a query carrying a unicast question and a known answer.
    std::vector<Message> cases = {ProbeMessage(s), AnnouncementMessage(s), GoodbyeMessage(s), query};
    for (const Question& q : {Question{s.enumerationName, kTypePTR, kClassIN},
                              Question{s.serviceName, kTypePTR, kClassIN | kClassTopBit},
                              Question{s.instanceName, kTypeSRV, kClassIN}}) {
        Replies r = Answer(s, Message{.questions = {q}});
        // Whichever reply carries the answers is kept. The service question has the top bit set,
        // so its reply is the unicast one.
        cases.push_back(r.unicast.answers.empty() ? r.multicast : r.unicast);
    }
    // Everything at once: the largest reply.
    cases.push_back(Answer(s, Message{.questions = {{s.serviceName, kTypePTR, kClassIN},
                                                    {s.instanceName, kTypeSRV, kClassIN}}}).multicast);
    // Four built messages, three single-question replies and the merged reply make eight.
    ASSERT_EQ(cases.size(), 8u);
    for (const Message& m : cases) {
        auto wire = Encode(m);
        ASSERT_TRUE(wire);
        // Equality after decoding shows the codec loses nothing the message types hold, including
        // letter case and raw class.
        EXPECT_EQ(Decode(*wire), m);
    }
}

TEST(Encode, RefusesWhatCannotBeSent) {
    // The owner's first label claims 5 bytes, but only 2 follow and no end byte, so the name
    // cannot be written.
    Record bad{.owner = std::string("\x05" "ab", 3), .type = kTypePTR, .cls = 1, .target = name("a.")};
    EXPECT_FALSE(Encode(Message{.answers = {bad}}));
    // Three bytes of data for an A record are refused, just as the decoder refuses them.
    EXPECT_FALSE(Encode(Message{.answers = {Record{.owner = name("a."), .type = kTypeA, .cls = 1, .data = "abc"}}}));
    Message big;
    for (int i = 0; i < 700; ++i) {
        // Even if every owner after the first were compressed to a 2-byte pointer, each record
        // takes 2+2+2+4+2+16 = 28 bytes, so 700 of them are far beyond the limit.
        big.answers.push_back(Record{.owner = name("h.local."), .type = kTypeAAAA, .cls = 1, .data = std::string(16, 'x')});
    }
    EXPECT_FALSE(Encode(big));  // over 9000 bytes
}

// Pointers back to earlier names, also chained (instance -> service -> "local"), and record
// types we do not use, whose data is skipped.
TEST(Decode, FollowsPointersBackwardsAndSkipsOtherTypes) {
    std::vector<uint8_t> m = bytes({
        0, 0, 0x84, 0, 0, 1, 0, 2, 0, 0, 0, 0,
        4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1,    // question at 12
        1, 'b', 0xc0, 12, 0, 12, 0, 1, 0, 0, 0, 9, 0, 4, 1, 'c', 0xc0, 28,    // PTR b._tcp.local -> c.b._tcp.local
        0xc0, 17, 0, 13, 0, 1, 0, 0, 0, 9, 0, 2, 0xc0, 0xc0,                  // HINFO at local., data skipped
    });
    Message d = Decode(m).value();
    EXPECT_EQ(NameText(d.questions[0].name), "_tcp.local.");
    EXPECT_EQ(NameText(d.answers[0].owner), "b._tcp.local.");
    EXPECT_EQ(NameText(d.answers[0].target), "c.b._tcp.local.");
    EXPECT_EQ(NameText(d.answers[1].owner), "local.");
    // The record's type is kept as read, though its type is not one the service uses.
    EXPECT_EQ(d.answers[1].type, 13);
    // Its two data bytes were skipped, so data stays empty.
    EXPECT_TRUE(d.answers[1].data.empty());
}

TEST(Decode, KeepsLetterCaseAndRawClass) {
    std::vector<uint8_t> q = bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'H', 'i', 0, 0, 12, 0x80, 1});
    Message m = Decode(q).value();
    ASSERT_EQ(m.questions.size(), 1u);
    // The name keeps "Hi" in its letter case, and the class keeps the top bit as 0x8001 rather
    // than splitting it into a separate flag.
    EXPECT_EQ(m.questions[0], (Question{std::string("\x02Hi\x00", 4), kTypePTR, 0x8001}));
}

// Hostile datagrams: each must be refused without touching memory it does not own.
TEST(Decode, RefusesMalformed) {
    // A 12-byte header with the question and answer counts in the low bytes; id and flags are
    // zero.
    auto header = [](int qd, int an) { return bytes({0, 0, 0, 0, 0, qd, 0, an, 0, 0, 0, 0}); };
    // Appends a body to a header, taking the header by value so each case gets its own copy.
    auto with = [&](std::vector<uint8_t> head, std::initializer_list<int> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // Cases cover the header, name parsing (truncated labels, pointer loops, pointers past the end
    // or forwards, a reserved label type, names over 255 bytes), and record data whose declared
    // length disagrees with what its type needs.
    std::vector<Case> cases = {
        {"empty", {}},
        {"short header", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"question promised, none there", header(1, 0)},
        {"label runs past the end", with(header(1, 0), {5, 'a', 'b', 0, 0, 1, 0, 1})},
        {"name without its end", with(header(1, 0), {1, 'a'})},
        {"question without type and class", with(header(1, 0), {1, 'a', 0, 0})},
        {"pointer to itself", with(header(1, 0), {0xc0, 12, 0, 1, 0, 1})},
        {"two pointers in a loop", with(header(1, 0), {0xc0, 14, 0xc0, 12, 0, 1, 0, 1})},
        {"label and pointers in a loop", with(header(1, 0), {1, 'a', 0xc0, 16, 0xc0, 12, 0, 1, 0, 1})},
        {"pointer past the end", with(header(1, 0), {0xc0, 200, 0, 1, 0, 1})},
        {"pointer forwards", with(header(2, 0), {0xc0, 18, 0, 1, 0, 1, 1, 'a', 0, 0, 1, 0, 1})},
        {"pointer cut in half", with(header(1, 0), {0xc0})},
        {"reserved label type", with(header(1, 0), {0x40, 0, 0, 1, 0, 1})},
        {"rdlength past the end", with(header(0, 1), {0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 9, 1, 'a', 0})},
        {"A record of 3 bytes", with(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3})},
        {"PTR data longer than its name", with(header(0, 1), {0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 4, 1, 'a', 0, 0})},
        {"PTR name beyond its data", with(header(0, 1), {0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 2, 1, 'a', 0})},
        {"SRV without a target", with(header(0, 1), {0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 80})},
        {"TXT string beyond its data", with(header(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 2, 'a', 'b'})},
        {"record promised, none there", header(0, 1)},
        {"name longer than 255", [&] {
             std::vector<uint8_t> b = header(1, 0);
             for (int i = 0; i < 5; ++i) {
                 // Five 63-byte labels make 5 × 64 + 1 = 321 bytes, over the 255-byte name limit,
                 // although each label is valid.
                 b.push_back(63);
                 b.insert(b.end(), 63, 'x');
             }
             b.insert(b.end(), {0, 0, 1, 0, 1});
             return b;
         }()},
        {"oversized datagram", with(header(1, 0), {})},
    };
    // Padded with zero bytes to one more than kMaxMessage, so its length is over the limit.
    cases.back().bytes.resize(kMaxMessage + 1);
    // Decode must return no message for any of them.
    for (const Case& c : cases) EXPECT_FALSE(Decode(c.bytes)) << c.what;
}

}  // namespace
}  // namespace tallyboard::mdns
