/*
 * Finds a built-in file by comparing its exact path against each staticFS entry in order, the
 * first match returning its bytes.
 */
#include "internal/httpapi/static/static_files.hpp"

namespace tallyboard::httpapi {

std::optional<std::string_view> ReadStaticFile(std::string_view path) {
    for (const StaticFile& f : staticFS) {
        if (f.path == path) return f.bytes;
    }
    return std::nullopt;
}

}  // namespace tallyboard::httpapi
