// The command line: five options, their usage text and the rules of how they are read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallyboard {

struct Options {
    int64_t port = 3000;
    std::string bindAddr;
    std::string dataDir = "./data";
    std::string instance = "tallyboard";
    bool useUSB = true;
};

// What parsing came to: run with the options, or end with `exitCode` after writing `output`
// (a message and the usage text, or the usage text alone for -h).
struct ParseResult {
    Options options;
    bool exit = false;
    int exitCode = 0;
    std::string output;
};

// `args` holds the whole command line, the invocation name first.
ParseResult ParseOptions(const std::vector<std::string>& args);

std::string Usage(const std::string& program);

// A text in double quotes with escapes, as the messages and the usage text show values.
std::string Quote(std::string_view s);

}  // namespace tallyboard
