// The page files carried inside the program, read by path ("static/index.html").
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tallyboard::httpapi {

struct StaticFile {
    std::string_view path;
    std::string_view bytes;  // lives as long as the program
};

// Every built-in file; generated at build time from the files beside this header.
extern const std::span<const StaticFile> staticFS;

// The bytes of a built-in file, or nothing when no file has that path.
std::optional<std::string_view> ReadStaticFile(std::string_view path);

}  // namespace tallyboard::httpapi
