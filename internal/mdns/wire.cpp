// Message to wire bytes through ldns (which compresses names); wire bytes from the network to
// Message by a strict reader of our own, since ldns follows up to 65535 compression pointers
// per name.
#include "internal/mdns/wire.hpp"

#include <ldns/ldns.h>

#include <cstdlib>
#include <memory>

namespace tallyboard::mdns {
namespace {

// Lets the Packet handle free the whole ldns packet, including every record already pushed into
// it, on every early return from Encode.
struct PacketFree {
    void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketFree>;

// Label and name limits shared by the writer, the reader and MakeName; a name's size counts its
// length bytes and the root byte.
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 255;

// A name is well formed when its labels, each 1..63 bytes, end exactly at the root byte.
bool wellFormed(const Name& name) {
    // The walk keeps at below name.size(), so name[at] is always in range. For example,
    // "\x01a\x00" has size 3: len 1 passes because 0+1+1 < 3, then at 2 finds the root and 2+1 ==
    // 3.
    if (name.empty() || name.size() > kMaxName) return false;
    size_t at = 0;
    for (;;) {
        size_t len = static_cast<uint8_t>(name[at]);
        if (len == 0) return at + 1 == name.size();
        // The >= rejects a label that would use up the last byte, because one byte must still
        // follow it: a length byte or the root.
        if (len > kMaxLabel || at + 1 + len >= name.size()) return false;
        at += 1 + len;
    }
}

// The name is checked before ldns sees it, so the uint16_t cast cannot truncate, since the size is
// at most 255.
bool pushName(ldns_rr* rr, const Name& name) {
    if (!wellFormed(name)) return false;
    ldns_rdf* rdf = ldns_dname_new_frm_data(static_cast<uint16_t>(name.size()), name.data());
    return rdf != nullptr && ldns_rr_push_rdf(rr, rdf);
}

bool pushBytes(ldns_rr* rr, ldns_rdf_type type, const std::string& data) {
    // Empty data is refused. An empty TXT record and an A or AAAA record without address bytes
    // therefore fail the encode.
    if (data.empty()) return false;
    ldns_rdf* rdf = ldns_rdf_new_frm_data(type, data.size(), data.data());
    return rdf != nullptr && ldns_rr_push_rdf(rr, rdf);
}

bool pushUint16(ldns_rr* rr, uint16_t value) {
    ldns_rdf* rdf = ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, value);
    return rdf != nullptr && ldns_rr_push_rdf(rr, rdf);
}

bool setOwner(ldns_rr* rr, const Name& name) {
    if (!wellFormed(name)) return false;
    ldns_rdf* rdf = ldns_dname_new_frm_data(static_cast<uint16_t>(name.size()), name.data());
    if (rdf == nullptr) return false;
    ldns_rr_set_owner(rr, rdf);
    return true;
}

// Produces the rdata fields in wire order for each type. SRV always writes priority 0 and weight 0
// before the port and target. Unknown types carry data as opaque bytes, or carry no rdata at all.
bool fillData(ldns_rr* rr, const Record& r) {
    switch (r.type) {
    case kTypePTR:
        return pushName(rr, r.target);
    case kTypeSRV:
        return pushUint16(rr, 0) && pushUint16(rr, 0) && pushUint16(rr, r.port) && pushName(rr, r.target);
    case kTypeTXT:
        return pushBytes(rr, LDNS_RDF_TYPE_STR, r.data);
    case kTypeA:
        return r.data.size() == 4 && pushBytes(rr, LDNS_RDF_TYPE_A, r.data);
    case kTypeAAAA:
        return r.data.size() == 16 && pushBytes(rr, LDNS_RDF_TYPE_AAAA, r.data);
    default:
        return r.data.empty() || pushBytes(rr, LDNS_RDF_TYPE_UNKNOWN, r.data);
    }
}

// Adds one record (or question) to the packet, which takes ownership of it.
bool push(ldns_pkt* pkt, ldns_pkt_section section, const Record& r, bool question) {
    // Until ldns_pkt_push_rr succeeds, this code owns rr. Any failure frees it here, so nothing
    // leaks and nothing is freed twice.
    ldns_rr* rr = ldns_rr_new();
    if (rr == nullptr) return false;
    ldns_rr_set_question(rr, question);
    ldns_rr_set_type(rr, static_cast<ldns_rr_type>(r.type));
    ldns_rr_set_class(rr, static_cast<ldns_rr_class>(r.cls));
    ldns_rr_set_ttl(rr, r.ttl);
    // Questions carry only owner, type and class, so their rdata is skipped.
    if (!setOwner(rr, r.owner) || (!question && !fillData(rr, r)) || !ldns_pkt_push_rr(pkt, section, rr)) {
        ldns_rr_free(rr);
        return false;
    }
    return true;
}

// Untrusted bytes, read field by field with a bounds check before every read. Names follow at
// most kMaxHops compression pointers, each of which must point before itself, as pointers to
// earlier occurrences do; so a hostile name costs at most a few hundred steps.
class Reader {
public:
    // The span is not copied, so the caller's buffer must outlive the Reader. at_ never passes
    // bytes_.size(), which is why every size() - at_ below is free of underflow.
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    size_t at() const { return at_; }

    bool u16(uint16_t& v) {
        if (bytes_.size() - at_ < 2) return false;
        v = static_cast<uint16_t>(bytes_[at_] << 8 | bytes_[at_ + 1]);
        at_ += 2;
        return true;
    }

    bool u32(uint32_t& v) {
        uint16_t hi = 0, lo = 0;
        if (!u16(hi) || !u16(lo)) return false;
        // Big-endian: hi 0x0001 and lo 0x0002 give 0x00010002.
        v = static_cast<uint32_t>(hi) << 16 | lo;
        return true;
    }

    bool bytes(size_t n, std::string& out) {
        if (bytes_.size() - at_ < n) return false;
        out.assign(reinterpret_cast<const char*>(bytes_.data() + at_), n);
        at_ += n;
        return true;
    }

    // After a pointer, the reading position resumes right behind the first pointer's two bytes,
    // not at the end of the followed labels. For example, a pointer at offset 20 leaves at_ at 22.
    bool name(Name& out) {
        out.clear();
        size_t pos = at_;
        size_t after = 0;  // where the name ends in place, once a pointer was taken
        for (int hops = 0;;) {
            if (pos >= bytes_.size()) return false;
            uint8_t len = bytes_[pos];
            if ((len & 0xc0) == 0xc0) {
                if (pos + 1 >= bytes_.size()) return false;
                // A 14-bit offset: the low six bits of the first byte, then the second byte. 0xc0
                // 0x0c points to offset 12.
                size_t target = static_cast<size_t>(len & 0x3f) << 8 | bytes_[pos + 1];
                if (target >= pos || ++hops > kMaxHops) return false;
                if (after == 0) after = pos + 2;
                pos = target;
                continue;
            }
            if ((len & 0xc0) != 0) return false;  // label types 0x40 and 0x80 are not in use
            if (len == 0) break;
            // The check reserves room for the root byte still to come, so out never exceeds 255
            // bytes. pos is below size here, so size - pos - 1 cannot underflow.
            if (bytes_.size() - pos - 1 < len || out.size() + 1 + len + 1 > kMaxName) return false;
            out.push_back(static_cast<char>(len));
            out.append(reinterpret_cast<const char*>(bytes_.data() + pos + 1), len);
            pos += 1 + len;
        }
        out.push_back('\0');
        at_ = after != 0 ? after : pos + 1;
        return true;
    }

    // The record data of the types we use, which must fill its length exactly.
    bool rdata(Record& r, uint16_t length) {
        // After this check end is within bytes_, yet every case must still land on end exactly.
        // The exception is names, which may point back outside the rdata.
        if (bytes_.size() - at_ < length) return false;
        size_t end = at_ + length;
        switch (r.type) {
        case kTypePTR:
            return name(r.target) && at_ == end;
        case kTypeSRV: {
            uint16_t priority = 0, weight = 0;
            return u16(priority) && u16(weight) && u16(r.port) && name(r.target) && at_ == end;
        }
        case kTypeTXT:
            // The loop walks the length-prefixed strings and requires the last one to end on end.
            // For example, length 4 holding "\x03abc" steps from at_ to at_+4. A prefix that
            // overruns end fails, and s < end keeps bytes_[s] in range.
            for (size_t s = at_; s != end; s += 1 + bytes_[s]) {
                if (end - s < 1u + bytes_[s]) return false;
            }
            // The stored data keeps the length prefixes, matching what fillData writes back as one
            // piece.
            return length > 0 && bytes(length, r.data);
        case kTypeA:
            return length == 4 && bytes(length, r.data);
        case kTypeAAAA:
            return length == 16 && bytes(length, r.data);
        default:
            // Unknown types skip their rdata, so they decode with data left empty.
            at_ = end;
            return true;
        }
    }

private:
    static constexpr int kMaxHops = 126;  // a 255-byte name has at most 127 labels
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

// One bad record fails the whole section, and Decode then drops the whole message.
bool readRecords(Reader& in, uint16_t count, std::vector<Record>& out) {
    for (uint16_t i = 0; i < count; ++i) {
        Record r;
        uint16_t length = 0;
        if (!in.name(r.owner) || !in.u16(r.type) || !in.u16(r.cls) || !in.u32(r.ttl) || !in.u16(length) ||
            !in.rdata(r, length)) {
            return false;
        }
        out.push_back(std::move(r));
    }
    return true;
}

}  // namespace

// An empty label list yields the root name, the single byte 0.
std::optional<Name> MakeName(const std::vector<std::string_view>& labels) {
    Name name;
    for (std::string_view label : labels) {
        if (label.empty() || label.size() > kMaxLabel) return std::nullopt;
        name.push_back(static_cast<char>(label.size()));
        name.append(label);
    }
    name.push_back('\0');
    if (name.size() > kMaxName) return std::nullopt;
    return name;
}

std::optional<Name> NameFromDotted(std::string_view dotted) {
    // A trailing dot is dropped first. Both "" and "." therefore give the root, and "a.b." equals
    // "a.b".
    if (dotted.ends_with('.')) dotted.remove_suffix(1);
    std::vector<std::string_view> labels;
    while (!dotted.empty()) {
        size_t dot = dotted.find('.');
        labels.push_back(dotted.substr(0, dot));
        if (dot == std::string_view::npos) break;
        dotted.remove_prefix(dot + 1);
        // A leading empty label, as in ".a", is caught instead by MakeName's empty-label check.
        if (dotted.empty()) return std::nullopt;  // "a..": an empty label
    }
    return MakeName(labels);
}

// For example, "\x01a\x01b\x00" gives "a.b.", and the one-byte root gives ".".
std::string NameText(const Name& name) {
    if (!wellFormed(name)) return "<bad name>";
    if (name.size() == 1) return ".";
    std::string text;
    for (size_t at = 0; name[at] != '\0'; at += 1 + static_cast<uint8_t>(name[at])) {
        text.append(name, at + 1, static_cast<uint8_t>(name[at])).push_back('.');
    }
    return text;
}

std::optional<std::vector<uint8_t>> Encode(const Message& m) {
    Packet pkt(ldns_pkt_new());
    if (!pkt) return std::nullopt;
    ldns_pkt* p = pkt.get();
    ldns_pkt_set_id(p, m.id);
    ldns_pkt_set_qr(p, m.response);
    ldns_pkt_set_opcode(p, static_cast<ldns_pkt_opcode>(m.opcode));
    ldns_pkt_set_aa(p, m.authoritative);
    ldns_pkt_set_tc(p, m.truncated);
    ldns_pkt_set_rd(p, m.recursionDesired);
    for (const Question& q : m.questions) {
        if (!push(p, LDNS_SECTION_QUESTION, Record{.owner = q.name, .type = q.type, .cls = q.cls}, true)) {
            return std::nullopt;
        }
    }
    // The pairs hold pointers, so binding them by value copies no record vectors.
    for (auto [section, records] : {std::pair{LDNS_SECTION_ANSWER, &m.answers},
                                    std::pair{LDNS_SECTION_AUTHORITY, &m.authority},
                                    std::pair{LDNS_SECTION_ADDITIONAL, &m.additional}}) {
        for (const Record& r : *records) {
            if (!push(p, section, r, false)) return std::nullopt;
        }
    }
    uint8_t* wire = nullptr;
    size_t size = 0;
    // ldns allocates wire with malloc. owned frees it on both the size-check return and the
    // success return, after the bytes are copied out.
    if (ldns_pkt2wire(&wire, p, &size) != LDNS_STATUS_OK) return std::nullopt;
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(wire, &std::free);
    // The size is known only after ldns has built, and compressed, the whole message, so the limit
    // is checked at this point.
    if (size > kMaxMessage) return std::nullopt;
    return std::vector<uint8_t>(wire, wire + size);
}

std::optional<Message> Decode(std::span<const uint8_t> bytes) {
    // The header is 12 bytes, six u16 fields. A shorter input fails on the first read that runs
    // out.
    if (bytes.size() > kMaxMessage) return std::nullopt;
    Reader in(bytes);
    uint16_t flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
    Message m;
    if (!in.u16(m.id) || !in.u16(flags) || !in.u16(qd) || !in.u16(an) || !in.u16(ns) || !in.u16(ar)) {
        return std::nullopt;
    }
    // Only QR, opcode, AA, TC and RD are kept; RA, Z and RCODE are dropped. For example, flags
    // 0x8400 gives a response that is authoritative, with opcode 0.
    m.response = (flags & 0x8000) != 0;
    m.opcode = static_cast<uint8_t>(flags >> 11 & 0xf);
    m.authoritative = (flags & 0x0400) != 0;
    m.truncated = (flags & 0x0200) != 0;
    m.recursionDesired = (flags & 0x0100) != 0;
    for (uint16_t i = 0; i < qd; ++i) {
        Question q;
        if (!in.name(q.name) || !in.u16(q.type) || !in.u16(q.cls)) return std::nullopt;
        m.questions.push_back(std::move(q));
    }
    if (!readRecords(in, an, m.answers) || !readRecords(in, ns, m.authority) ||
        !readRecords(in, ar, m.additional)) {
        return std::nullopt;
    }
    return m;
}

}  // namespace tallyboard::mdns
