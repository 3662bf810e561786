#include "internal/httpapi/crossorigin.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <string>

namespace tallyboard::httpapi {

namespace {

// The host and port of an origin ("http://host:port"); empty for an opaque origin such as "null".
std::string_view originHost(std::string_view origin) {
    size_t scheme = origin.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view authority = origin.substr(scheme + 3);
    return authority.substr(0, authority.find_first_of("/?#"));
}

// True for a name that only the local network can give an address: an IP literal, a single label
// ("localhost", a plain host name), or a name under a suffix that no one can register on the internet.
bool localName(std::string_view host) {
    if (host.starts_with('[')) {  // an IPv6 literal, with or without a port
        size_t end = host.find(']');
        return end != std::string_view::npos && (end + 1 == host.size() || host[end + 1] == ':');
    }
    host = host.substr(0, host.rfind(':'));
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host.find('.') == std::string_view::npos) return true;
    in_addr v4;
    if (::inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1) return true;
    std::string lower(host);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view suffix : {".local", ".lan", ".home.arpa", ".internal", ".localdomain"}) {
        if (lower.ends_with(suffix)) return true;
    }
    return false;
}

bool safeMethod(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

}  // namespace

bool ForeignHost(std::string_view method, const std::function<std::string_view(std::string_view)>& header) {
    bool browser = !header("Sec-Fetch-Site").empty() || !header("Origin").empty();
    return !safeMethod(method) && browser && !localName(header("Host"));
}

bool CrossOrigin(std::string_view method, const std::function<std::string_view(std::string_view)>& header) {
    if (safeMethod(method)) return false;
    std::string_view site = header("Sec-Fetch-Site");
    if (!site.empty()) return site != "same-origin" && site != "none";
    std::string_view origin = header("Origin");
    if (origin.empty()) return false;
    std::string_view host = originHost(origin);
    return host.empty() || host != header("Host");
}

}  // namespace tallyboard::httpapi
