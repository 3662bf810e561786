// Written by hand: the option syntax, messages and usage text are part of the program's interface.
#include "cmd/tallyboard/options.hpp"

#include <optional>

namespace tallyboard {

namespace {

// Keeps a bad digit apart from a value too large. ParseOptions turns this into "parse error" or
// "value out of range".
enum class NumError { none, syntax, range };

// Lowers ASCII letters only and leaves every other byte unchanged, so the locale plays no part.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
    // `saw` holds the class of the last character: '^' start, '0' digit, '_' underscore, '!'
    // anything else. For example "1_000" passes, while "_1", "1__0" and "1_" fail.
    char saw = '^';
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    // A base prefix sets `saw` to digit, so an underscore may follow it: "0x_ff" passes. A lone
    // leading 0 is read as an ordinary digit, so "0_7" passes too.
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); i++) {
        char c = lower(s[i]);
        if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    // A trailing underscore fails. For example "0_" ends with `saw` == '_'.
    return saw != '_';
}

// An unsigned integer with an optional base prefix (0x, 0o, 0b, or a leading 0 for octal).
NumError parseUnsigned(std::string_view s, uint64_t& out) {
    if (s.empty()) return NumError::syntax;
    const std::string_view whole = s;
    unsigned base = 10;
    // Prefixes need at least three characters, so "0x" alone takes the octal branch and then fails
    // on 'x'. "0" alone becomes an empty octal number and yields 0. "010" yields 8.
    if (s[0] == '0') {
        if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }
    uint64_t n = 0;
    bool underscores = false;
    // Letters map to 10–35, so a letter outside the base fails at `d >= base`. For example 'g' in
    // hex gives 16.
    for (char ch : s) {
        char c = lower(ch);
        unsigned d;
        if (c == '_') {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'z') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else {
            return NumError::syntax;
        }
        if (d >= base) return NumError::syntax;
        // Checks before multiplying: n*base+d fits exactly when n <= (UINT64_MAX-d)/base. Range is
        // returned at the first overflowing digit, before any later bad character is seen.
        if (n > (UINT64_MAX - d) / base) return NumError::range;
        n = n * base + d;
    }
    // Underscores are validated after the digits, against the text with its prefix. So "_" alone
    // reads as 0 here and is then rejected.
    if (underscores && !underscoreOK(whole)) return NumError::syntax;
    out = n;
    return NumError::none;
}

NumError parseInt(std::string_view s, int64_t& out) {
    if (s.empty()) return NumError::syntax;
    bool neg = false;
    // Only one sign is taken. A second sign reaches parseUnsigned and is a syntax error.
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    uint64_t u = 0;
    NumError e = parseUnsigned(s, u);
    if (e == NumError::syntax) return e;
    // 2^63 is the limit. A positive value must stay below it, while a negative one may equal it,
    // which gives INT64_MIN.
    const uint64_t cutoff = uint64_t{1} << 63;
    if (e == NumError::range || (!neg && u >= cutoff) || (neg && u > cutoff)) return NumError::range;
    // The unsigned negation wraps, so the cast yields -u. For u = 2^63 this is INT64_MIN.
    out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
    return NumError::none;
}

std::optional<bool> parseBool(std::string_view s) {
    // Twelve spellings are accepted in all. Anything else, such as "yes", "TRUE " or "tRuE", is
    // rejected.
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (s == t) return true;
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (s == f) return false;
    }
    return std::nullopt;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes are not valid UTF-8.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    // The lead byte's high bits give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
    // 11110xxx is 4. A continuation byte or 0xF8 and above as the lead gives 0. The caller must
    // keep `i` < s.size().
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    if (len == 1) {
        r = c;
        return 1;
    }
    // `0x7F >> len` keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four.
    r = c & (0x7F >> len);
    for (size_t k = 1; k < len; k++) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        r = (r << 6) | (b(k) & 0x3F);
    }
    static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values past 0x10FFFF and surrogates. For example C0 80 decodes to 0,
    // which is below the two-byte minimum 0x80.
    if (r < minimum[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return len;
}

// Characters shown as escapes because they are invisible or reorder text.
bool printable(char32_t r) {
    // C0 controls, DEL, C1 controls and the soft hyphen are not printable.
    if (r < 0x20 || (r >= 0x7F && r < 0xA0) || r == 0xAD) return false;
    if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F)) return false;
    // `(r & 0xFFFE) == 0xFFFE` matches code points ending in FFFE or FFFF in every plane.
    if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE) return false;
    return true;
}

}  // namespace

// A double-quoted text with the usual escapes: control characters, invisible characters and
// bytes that are not UTF-8 are written as escapes.
std::string Quote(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        char32_t r = 0;
        size_t len = decodeRune(s, i, r);
        // A byte that starts no valid sequence becomes \xHH, and the loop moves on by one byte
        // only. Decoding then resumes at the very next byte, so one bad byte does not swallow the
        // valid text after it.
        if (len == 0) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
            i++;
            continue;
        }
        switch (r) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (printable(r)) {
                    out.append(s.substr(i, len));
                } else if (r < 0x20 || r == 0x7F) {
                    out += "\\x";
                    out += hex[r >> 4];
                    out += hex[r & 15];
                } else {
                    bool wide = r > 0xFFFF;
                    out += wide ? "\\U" : "\\u";
                    for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) out += hex[(r >> shift) & 15];
                }
        }
        i += len;
    }
    return out + "\"";
}

std::string Usage(const std::string& program) {
    // Defaults come from a default-constructed Options, so the text follows its initializers. The
    // -usb default, by contrast, is fixed text.
    Options d;
    return "Usage of " + program + ":\n" +
           "  -bind string\n    \tHTTP API binding address (default: all interfaces)\n" +
           "  -data string\n    \tDirectory for state persistence (default " + Quote(d.dataDir) + ")\n" +
           "  -instance string\n    \tmDNS instance name (default " + Quote(d.instance) + ")\n" +
           "  -port int\n    \tHTTP API listening port (default " + std::to_string(d.port) + ")\n" +
           "  -usb\n    \tEnable USB keyboard input (default true)\n";
}

ParseResult ParseOptions(const std::vector<std::string>& args) {
    ParseResult res;
    const std::string program = args.empty() ? "tallyboard" : args[0];
    // Every error exits with code 2 and appends the usage text. It returns a copy of `res`, so
    // callers write `return fail(...)`.
    auto fail = [&](const std::string& message) {
        res.exit = true;
        res.exitCode = 2;
        res.output = message + "\n" + Usage(program);
        return res;
    };
    for (size_t i = 1; i < args.size();) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option word, or a lone "-"
        size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) break;  // "--" ends the options and is consumed
        }
        std::string name = arg.substr(dashes);
        // Rejects "---x", "-=x" and "--=x".
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
        i++;
        std::optional<std::string> value;
        // The search starts at 1, so the name is never empty. "-data=" gives an empty value, which
        // the text flags accept.
        if (size_t eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }

        if (name == "usb") {
            // A bare -usb never takes the next word. In "-usb false", "false" is the first
            // non-option word and ends parsing; only "-usb=false" turns it off.
            if (!value) {
                res.options.useUSB = true;
                continue;
            }
            auto b = parseBool(*value);
            if (!b) return fail("invalid boolean value " + Quote(*value) + " for -" + name + ": parse error");
            res.options.useUSB = *b;
            continue;
        }
        // Points at the Options field a text flag fills. Null means the flag is port or unknown.
        std::string* text = name == "bind" ? &res.options.bindAddr
                            : name == "data" ? &res.options.dataDir
                            : name == "instance" ? &res.options.instance
                                                 : nullptr;
        if (!text && name != "port") {
            // Help is checked only after the known names fail to match. It prints the usage alone
            // with no error line, and this branch leaves exitCode unset.
            if (name == "help" || name == "h") {
                res.exit = true;
                res.output = Usage(program);
                return res;
            }
            return fail("flag provided but not defined: -" + name);
        }
        if (!value) {
            if (i == args.size()) return fail("flag needs an argument: -" + name);
            // The next word is taken even if it starts with '-': "-data -port" sets dataDir to
            // "-port". A repeated flag overwrites the earlier value.
            value = args[i++];
        }
        if (text) {
            *text = *value;
            continue;
        }
        // Port accepts a sign, base prefixes and underscores. For example "0x1f90" and "8_080"
        // both give 8080.
        NumError e = parseInt(*value, res.options.port);
        if (e != NumError::none) {
            return fail("invalid value " + Quote(*value) + " for flag -" + name + ": " +
                        (e == NumError::syntax ? "parse error" : "value out of range"));
        }
    }
    return res;
}

}  // namespace tallyboard
