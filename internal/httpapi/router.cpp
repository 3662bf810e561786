// Routing rules written by hand: clients rely on their exact redirects and matches.
#include "internal/httpapi/router.hpp"

#include <algorithm>

#include "internal/base/path.hpp"

namespace tallyboard::httpapi {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Escapes a path for a Location header: everything but unreserved characters and "$&+,/:;=@".
std::string escapePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // Every other byte becomes upper-case "%XX": a blank becomes "%20", and each byte of a
            // multi-byte UTF-8 character is escaped on its own.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            // Quotes become numeric references, so the URL cannot end the href attribute.
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// The router's form of a path: rooted, cleaned, a trailing slash kept.
std::string cleanRequestPath(std::string_view p) {
    if (p.empty()) return "/";
    std::string rooted;
    if (p.front() != '/') rooted = '/';
    rooted += p;
    std::string np = CleanPath(rooted);
    // A trailing slash survives cleaning: "/a/b/" is returned as it is, "/a//" cleans to "/a" and
    // gets its slash back as "/a/", and "/" is never doubled.
    if (rooted.back() == '/' && np != "/") {
        if (rooted.size() == np.size() + 1 && rooted.starts_with(np)) return rooted;
        np += '/';
    }
    return np;
}

Reply redirect(std::string_view method, const std::string& path, std::string_view query) {
    std::string url = escapePath(path);
    // The query is added raw, exactly as it came in the target.
    if (!query.empty()) {
        url += '?';
        url += query;
    }
    Reply r;
    r.status = http::status::moved_permanently;
    r.headers.emplace_back("Location", url);
    // HEAD gets the content type of the GET reply but no body, and other methods get only
    // Location.
    if (method == "GET" || method == "HEAD") r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    if (method == "GET") r.body = "<a href=\"" + htmlEscape(url) + "\">Moved Permanently</a>.\n\n";
    return r;
}

Reply badRequest() {
    Reply r;
    r.status = http::status::bad_request;
    // A malformed target ends the connection after the reply.
    r.headers.emplace_back("Connection", "close");
    return r;
}

}  // namespace

bool PercentDecode(std::string_view in, std::string& out, bool plusIsSpace) {
    out.clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] == '+' && plusIsSpace) {
            out += ' ';
            continue;
        }
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Both hex digits must be there: a "%" at the end, or "%4" at the end, fails the whole
        // decode.
        if (i + 2 >= in.size()) return false;
        int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        // Any byte may result, so "%2F" in a path becomes a real "/" that the later cleaning acts
        // on.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

void Durable::Set() {
    std::function<void()> resume;
    {
        // async_wait checks set_ under the same lock, so a waiter has either stored its resume
        // before this point or sees set_ and resumes itself; no wakeup is lost.
        std::lock_guard lock(mu_);
        set_ = true;
        resume = std::move(resume_);
    }
    setCv_.notify_all();
    // Runs outside the lock and only posts the waiter's handler to its own executor, so the
    // handler never runs on the saver's thread.
    if (resume) resume();
}

void Durable::Wait() {
    std::unique_lock lock(mu_);
    // Returns at once if already set; the predicate also guards against spurious wakeups.
    setCv_.wait(lock, [this] { return set_; });
}

Reply ErrorReply(http::status status, std::string_view message) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.body = std::string(message) + "\n";
    return r;
}

void Mux::Handle(std::string pattern, Handler handler) {
    if (pattern.ends_with('/')) {
        subtrees_.emplace_back(std::move(pattern), std::move(handler));
        // Longest first and stable among equal lengths, so the first prefix that match finds is
        // the most specific: "/api/x" reaches "/api/" before "/".
        std::stable_sort(subtrees_.begin(), subtrees_.end(),
                         [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    } else {
        // Registering the same exact pattern again replaces its handler.
        exact_[std::move(pattern)] = std::move(handler);
    }
}

const Handler* Mux::match(const std::string& path) const {
    // An exact pattern beats every subtree: "/api/state" reaches its own handler, not "/api/".
    if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
    for (const auto& [pattern, handler] : subtrees_) {
        if (path.starts_with(pattern)) return &handler;
    }
    return nullptr;
}

Reply Mux::Serve(std::string_view method, std::string_view target,
                 std::function<std::string_view(std::string_view)> header) const {
    // The asterisk form, as in "OPTIONS *", is refused with 400.
    if (target == "*") return badRequest();

    // Absolute form: drop scheme and authority, keep path and query.
    if (size_t scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
        size_t slash = target.find_first_of("/?", scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        if (target.front() == '?') return badRequest();
    }
    if (target.empty() || target.front() != '/') return badRequest();

    Request req{method, {}, {}, std::move(header)};
    size_t q = target.find('?');
    if (q != std::string_view::npos) req.query = target.substr(q + 1);
    // Plus signs stay as they are in the path; a bad escape gets 400.
    if (!PercentDecode(target.substr(0, q), req.path, false)) return badRequest();

    // CONNECT is neither cleaned nor redirected and is matched on its decoded path as it came.
    if (method != "CONNECT") {
        std::string cleaned = cleanRequestPath(req.path);
        // A path that names a subtree without its slash, and has no exact route of its own, is
        // sent to the subtree: "/api?x=1" gets a 301 to "/api/?x=1".
        if (!exact_.contains(cleaned) && std::any_of(subtrees_.begin(), subtrees_.end(),
                                                     [&](const auto& s) { return s.first == cleaned + "/"; })) {
            return redirect(method, cleaned + "/", req.query);
        }
        // Any other path that cleaning changes is redirected too: "/x/../api/state" gets a 301 to
        // "/api/state".
        if (cleaned != req.path) return redirect(method, cleaned, req.query);
    }
    const Handler* handler = match(req.path);
    if (!handler) return ErrorReply(http::status::not_found, "404 page not found");
    return (*handler)(req);
}

}  // namespace tallyboard::httpapi
