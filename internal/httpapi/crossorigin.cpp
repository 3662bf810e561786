#include "internal/httpapi/crossorigin.hpp"

namespace tallyboard::httpapi {

namespace {

// The host and port of an origin ("http://host:port"); empty for an opaque origin such as "null".
std::string_view originHost(std::string_view origin) {
    size_t scheme = origin.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view authority = origin.substr(scheme + 3);
    return authority.substr(0, authority.find_first_of("/?#"));
}

}  // namespace

bool CrossOrigin(std::string_view method, const std::function<std::string_view(std::string_view)>& header) {
    if (method == "GET" || method == "HEAD" || method == "OPTIONS") return false;
    std::string_view site = header("Sec-Fetch-Site");
    if (!site.empty()) return site != "same-origin" && site != "none";
    std::string_view origin = header("Origin");
    if (origin.empty()) return false;
    std::string_view host = originHost(origin);
    return host.empty() || host != header("Host");
}

}  // namespace tallyboard::httpapi
