/*
 * Normalises slash-separated paths without touching the file system: CleanPath splits on "/",
 * skips empty and "." elements and resolves ".." against the elements kept so far; JoinPath puts
 * one slash between its two parts and leaves the rest to CleanPath.
 */
#include "internal/base/path.hpp"

#include <vector>

namespace tallyboard {

std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t dotdots = 0;  // leading ".." elements of a relative path, which cannot be resolved
    size_t pos = 0;
    // The "<=" lets the text after the last slash be read; once pos reaches the end, the empty
    // element is skipped and the loop stops.
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view elem = path.substr(pos, end - pos);
        pos = end + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            // Only elements past the leading ".." that cannot be resolved may be popped:
            // "a/../../b" gives "../b", and "/../x" gives "/x".
            if (parts.size() > dotdots) {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(elem);
                dotdots++;
            }
            continue;
        }
        parts.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); i++) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
    if (dir.empty()) return CleanPath(name);
    std::string joined(dir);
    joined += '/';
    joined += name;
    return CleanPath(joined);
}

}  // namespace tallyboard
