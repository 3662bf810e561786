#include "internal/httpapi/frontend.hpp"

#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "internal/httpapi/static/static_files.hpp"

namespace tallyboard::httpapi {

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Request path to built-in file path, compared exactly and case-sensitively.
constexpr std::array<Entry, 4> staticFiles{{
    {"/", "static/index.html"},
    {"/index.html", "static/index.html"},
    {"/style.css", "static/style.css"},
    {"/app.js", "static/app.js"},
}};

// Our own type table, so the host's registered types cannot change what the page files go out as.
constexpr std::array<Entry, 3> contentTypes{{
    {".css", "text/css; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
}};

// The lower-cased text from the last "." of the file name on, or empty when the name has none.
std::string extension(std::string_view path) {
    for (size_t i = path.size(); i-- > 0;) {
        if (path[i] == '/' || path[i] == '\\') break;
        if (path[i] == '.') {
            std::string ext(path.substr(i));
            for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return ext;
        }
    }
    return "";
}

std::string_view lookup(const auto& table, std::string_view key, std::string_view fallback) {
    for (const auto& [k, v] : table) {
        if (k == key) return v;
    }
    return fallback;
}

}  // namespace

void SetupFrontend(Mux& mux) { mux.Handle("/", frontendHandler); }

Reply frontendHandler(const Request& req) {
    std::string_view file = lookup(staticFiles, req.path, "static/index.html");
    std::optional<std::string_view> bytes = ReadStaticFile(file);
    if (!bytes) return ErrorReply(http::status::not_found, "Not Found");

    Reply reply;
    if (std::string_view type = lookup(contentTypes, extension(file), ""); !type.empty()) {
        reply.headers.emplace_back("Content-Type", type);
    }
    reply.headers.emplace_back("Cache-Control", "no-cache");
    reply.body = *bytes;
    return reply;
}

}  // namespace tallyboard::httpapi
