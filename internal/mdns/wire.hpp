// DNS messages as mDNS uses them: plain records in, wire bytes out, and back.
// The class field stays raw so the cache-flush and unicast-response bits survive, and names
// stay in uncompressed wire form so they compare byte for byte, letter case included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallyboard::mdns {

// A domain name in uncompressed wire form: length-prefixed labels, ended by the root's zero byte.
using Name = std::string;

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeANY = 255;  // in questions only
inline constexpr uint16_t kClassIN = 1;
// Top bit of the class: cache-flush on a record, unicast-response wanted on a question.
inline constexpr uint16_t kClassTopBit = 0x8000;

// The largest message we accept or send (RFC 6762 section 17).
inline constexpr size_t kMaxMessage = 9000;

struct Question {
    Name name{};
    uint16_t type = 0;
    uint16_t cls = 0;
    bool operator==(const Question&) const = default;
};

struct Record {
    Name owner{};
    uint16_t type = 0;
    uint16_t cls = 0;
    uint32_t ttl = 0;
    Name target{};      // PTR and SRV
    uint16_t port = 0;  // SRV (priority and weight are always 0)
    std::string data{};  // A and AAAA: the address bytes; TXT: the rdata (length-prefixed strings)
    bool operator==(const Record&) const = default;
};

struct Message {
    uint16_t id = 0;
    bool response = false;       // QR
    uint8_t opcode = 0;
    bool authoritative = false;  // AA
    bool truncated = false;      // TC
    bool recursionDesired = false;
    std::vector<Question> questions{};
    std::vector<Record> answers{};
    std::vector<Record> authority{};
    std::vector<Record> additional{};
    bool operator==(const Message&) const = default;
};

// Builds a name from its labels; nullopt when a label is empty or longer than 63 bytes or the
// whole name is longer than 255 bytes.
std::optional<Name> MakeName(const std::vector<std::string_view>& labels);

// The labels of a dotted text ("_tallyboard._tcp.local." -> three labels); a final dot is allowed.
std::optional<Name> NameFromDotted(std::string_view dotted);

// "label.label.label." for logs and tests; dots inside a label stay as they are.
std::string NameText(const Name& name);

// The message in wire form with name compression; nullopt if it does not fit into kMaxMessage.
std::optional<std::vector<uint8_t>> Encode(const Message& message);

// A message from the network. Anything malformed or longer than kMaxMessage gives nullopt, as
// does a compression pointer that does not point before itself. Record data is kept for the
// types above; other types keep owner, type, class and TTL only. Bytes after the last record
// are ignored.
std::optional<Message> Decode(std::span<const uint8_t> bytes);

}  // namespace tallyboard::mdns
