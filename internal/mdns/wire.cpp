// Conversion between Message and wire bytes through ldns, with our own checks around it.
#include "internal/mdns/wire.hpp"

#include <ldns/ldns.h>

#include <cstdlib>
#include <memory>

namespace tallyboard::mdns {
namespace {

struct PacketFree {
    void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketFree>;

constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 255;

// A name is well formed when its labels, each 1..63 bytes, end exactly at the root byte.
bool wellFormed(const Name& name) {
    if (name.empty() || name.size() > kMaxName) return false;
    size_t at = 0;
    for (;;) {
        size_t len = static_cast<uint8_t>(name[at]);
        if (len == 0) return at + 1 == name.size();
        if (len > kMaxLabel || at + 1 + len >= name.size()) return false;
        at += 1 + len;
    }
}

Name nameOf(const ldns_rdf* rdf) {
    return Name(reinterpret_cast<const char*>(ldns_rdf_data(rdf)), ldns_rdf_size(rdf));
}

bool pushName(ldns_rr* rr, const Name& name) {
    if (!wellFormed(name)) return false;
    ldns_rdf* rdf = ldns_dname_new_frm_data(static_cast<uint16_t>(name.size()), name.data());
    return rdf != nullptr && ldns_rr_push_rdf(rr, rdf);
}

bool pushBytes(ldns_rr* rr, ldns_rdf_type type, const std::string& data) {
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
    ldns_rr* rr = ldns_rr_new();
    if (rr == nullptr) return false;
    ldns_rr_set_question(rr, question);
    ldns_rr_set_type(rr, static_cast<ldns_rr_type>(r.type));
    ldns_rr_set_class(rr, static_cast<ldns_rr_class>(r.cls));
    ldns_rr_set_ttl(rr, r.ttl);
    if (!setOwner(rr, r.owner) || (!question && !fillData(rr, r)) || !ldns_pkt_push_rr(pkt, section, rr)) {
        ldns_rr_free(rr);
        return false;
    }
    return true;
}

Record recordOf(const ldns_rr* rr) {
    Record r;
    r.owner = nameOf(ldns_rr_owner(rr));
    r.type = static_cast<uint16_t>(ldns_rr_get_type(rr));
    r.cls = static_cast<uint16_t>(ldns_rr_get_class(rr));
    r.ttl = ldns_rr_ttl(rr);
    size_t n = ldns_rr_rd_count(rr);
    auto rdf = [rr](size_t i) { return ldns_rr_rdf(rr, i); };
    switch (r.type) {
    case kTypePTR:
        if (n == 1 && ldns_rdf_get_type(rdf(0)) == LDNS_RDF_TYPE_DNAME) r.target = nameOf(rdf(0));
        break;
    case kTypeSRV:
        if (n == 4 && ldns_rdf_get_type(rdf(2)) == LDNS_RDF_TYPE_INT16 &&
            ldns_rdf_get_type(rdf(3)) == LDNS_RDF_TYPE_DNAME) {
            r.port = ldns_rdf2native_int16(rdf(2));
            r.target = nameOf(rdf(3));
        }
        break;
    case kTypeTXT:
    case kTypeA:
    case kTypeAAAA:
        for (size_t i = 0; i < n; ++i) {
            r.data.append(reinterpret_cast<const char*>(ldns_rdf_data(rdf(i))), ldns_rdf_size(rdf(i)));
        }
        break;
    default:
        break;
    }
    return r;
}

std::vector<Record> recordsOf(const ldns_rr_list* list) {
    std::vector<Record> out;
    for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) out.push_back(recordOf(ldns_rr_list_rr(list, i)));
    return out;
}

}  // namespace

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
    if (dotted.ends_with('.')) dotted.remove_suffix(1);
    std::vector<std::string_view> labels;
    while (!dotted.empty()) {
        size_t dot = dotted.find('.');
        labels.push_back(dotted.substr(0, dot));
        if (dot == std::string_view::npos) break;
        dotted.remove_prefix(dot + 1);
        if (dotted.empty()) return std::nullopt;  // "a..": an empty label
    }
    return MakeName(labels);
}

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
    for (auto [section, records] : {std::pair{LDNS_SECTION_ANSWER, &m.answers},
                                    std::pair{LDNS_SECTION_AUTHORITY, &m.authority},
                                    std::pair{LDNS_SECTION_ADDITIONAL, &m.additional}}) {
        for (const Record& r : *records) {
            if (!push(p, section, r, false)) return std::nullopt;
        }
    }
    uint8_t* wire = nullptr;
    size_t size = 0;
    if (ldns_pkt2wire(&wire, p, &size) != LDNS_STATUS_OK) return std::nullopt;
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(wire, &std::free);
    if (size > kMaxMessage) return std::nullopt;
    return std::vector<uint8_t>(wire, wire + size);
}

std::optional<Message> Decode(std::span<const uint8_t> bytes) {
    if (bytes.size() > kMaxMessage) return std::nullopt;
    ldns_pkt* raw = nullptr;
    if (ldns_wire2pkt(&raw, bytes.data(), bytes.size()) != LDNS_STATUS_OK) return std::nullopt;
    Packet pkt(raw);
    Message m;
    m.id = ldns_pkt_id(raw);
    m.response = ldns_pkt_qr(raw);
    m.opcode = static_cast<uint8_t>(ldns_pkt_get_opcode(raw));
    m.authoritative = ldns_pkt_aa(raw);
    m.truncated = ldns_pkt_tc(raw);
    m.recursionDesired = ldns_pkt_rd(raw);
    for (const Record& r : recordsOf(ldns_pkt_question(raw))) {
        m.questions.push_back(Question{r.owner, r.type, r.cls});
    }
    m.answers = recordsOf(ldns_pkt_answer(raw));
    m.authority = recordsOf(ldns_pkt_authority(raw));
    m.additional = recordsOf(ldns_pkt_additional(raw));
    return m;
}

}  // namespace tallyboard::mdns
