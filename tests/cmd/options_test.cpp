/*
 * Checks ParseOptions and Usage by feeding argument lists and comparing the parsed options, the
 * exit flag, the exit code and the text written. The helper adds the program name in front, so the
 * cases list flags alone and every expected usage header reads "./tb". Successful parses must not
 * ask to exit. Failures must exit with code 2 and print the message followed by the full usage.
 * Help flags must exit with 0 and print the usage alone.
 */
#include "cmd/tallyboard/options.hpp"

#include <gtest/gtest.h>

using namespace tallyboard;

namespace {

// Flags appear in alphabetical order, each with its description on the next line after a tab.
// Failures print this same text after their message, so one change to a flag's help updates every
// failure case.
const std::string usage =
    "Usage of ./tb:\n"
    "  -bind string\n    \tHTTP API binding address (default: all interfaces)\n"
    "  -data string\n    \tDirectory for state persistence (default \"./data\")\n"
    "  -instance string\n    \tmDNS instance name (default \"tallyboard\")\n"
    "  -port int\n    \tHTTP API listening port (default 3000)\n"
    "  -usb\n    \tEnable USB keyboard input (default true)\n";

ParseResult parse(std::vector<std::string> args) {
    // Stands in for argv[0]; ParseOptions takes the first element as the program name, not as a
    // flag.
    args.insert(args.begin(), "./tb");
    return ParseOptions(args);
}

}  // namespace

TEST(Options, DefaultsAndUsageText) {
    ParseResult r = parse({});
    EXPECT_FALSE(r.exit);
    EXPECT_EQ(r.options.port, 3000);
    EXPECT_EQ(r.options.bindAddr, "");
    EXPECT_EQ(r.options.dataDir, "./data");
    EXPECT_EQ(r.options.instance, "tallyboard");
    EXPECT_TRUE(r.options.useUSB);
    EXPECT_EQ(Usage("./tb"), usage);
}

TEST(Options, AcceptedForms) {
    struct Case {
        std::vector<std::string> args;
        int64_t port;
        bool usb;
        std::string data;
    };
    // Integers accept 0x, 0o and 0b prefixes, a leading 0 for octal (017 gives 15), a sign, and
    // underscores between digits (1_000 gives 1000, 0x_1f gives 31). The whole int64 range is
    // accepted, with no port-range check, so -5 and 0 pass. A bare -usb means true, and the last
    // occurrence of a flag wins.
    const Case cases[] = {
        {{"-port", "80"}, 80, true, "./data"},
        {{"-port=80"}, 80, true, "./data"},
        {{"--port", "80"}, 80, true, "./data"},
        {{"--port=0x1F"}, 31, true, "./data"},
        {{"-port=0o17"}, 15, true, "./data"},
        {{"-port=017"}, 15, true, "./data"},
        {{"-port=0b101"}, 5, true, "./data"},
        {{"-port=-5"}, -5, true, "./data"},
        {{"-port=+7"}, 7, true, "./data"},
        {{"-port=1_000"}, 1000, true, "./data"},
        {{"-port=0x_1f"}, 31, true, "./data"},
        {{"-port=0"}, 0, true, "./data"},
        {{"-port=9223372036854775807"}, INT64_MAX, true, "./data"},
        {{"-port=-9223372036854775808"}, INT64_MIN, true, "./data"},
        {{"-usb=false"}, 3000, false, "./data"},
        {{"-usb=F"}, 3000, false, "./data"},
        {{"-usb=0"}, 3000, false, "./data"},
        {{"-usb=false", "-usb"}, 3000, true, "./data"},
        {{"-usb=False", "-usb=TRUE"}, 3000, true, "./data"},
        {{"-port", "80", "extra", "-usb=false"}, 80, true, "./data"},  // stops at the first word
        {{"-port", "80", "-", "-usb=false"}, 80, true, "./data"},      // and at a lone dash
        {{"--", "-usb=false"}, 3000, true, "./data"},                  // "--" is consumed and ends
        {{"-data", "-usb=false"}, 3000, true, "-usb=false"},           // a value may begin with a dash
        {{"-data="}, 3000, true, ""},
        {{"-data=a=b"}, 3000, true, "a=b"},
        {{"-port=1", "-port=2"}, 2, true, "./data"},
    };
    for (const auto& c : cases) {
        ParseResult r = parse(c.args);
        std::string label = testing::PrintToString(c.args);
        // r.output is streamed so that an unexpected exit shows the parser's message.
        EXPECT_FALSE(r.exit) << label << r.output;
        EXPECT_EQ(r.options.port, c.port) << label;
        EXPECT_EQ(r.options.useUSB, c.usb) << label;
        EXPECT_EQ(r.options.dataDir, c.data) << label;
    }
}

TEST(Options, Failures) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // 9223372036854775808 is INT64_MAX + 1, so it is out of range rather than a parse error. 08
    // fails because the leading 0 means octal. Underscores must sit between digits. An unknown
    // flag is reported with a single dash, whatever the number of dashes given.
    const Case cases[] = {
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"--nope=1"}, "flag provided but not defined: -nope"},
        {{"-port"}, "flag needs an argument: -port"},
        {{"-data"}, "flag needs an argument: -data"},
        {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
        {{"-port="}, "invalid value \"\" for flag -port: parse error"},
        {{"-port=0x"}, "invalid value \"0x\" for flag -port: parse error"},
        {{"-port=08"}, "invalid value \"08\" for flag -port: parse error"},
        {{"-port=1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
        {{"-port=_1"}, "invalid value \"_1\" for flag -port: parse error"},
        {{"-port=+-1"}, "invalid value \"+-1\" for flag -port: parse error"},
        {{"-port=1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
        {{"-port=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -port: value out of range"},
        {{"-port=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
        {{"-port=a\tb\x01\xff"}, "invalid value \"a\\tb\\x01\\xff\" for flag -port: parse error"},
        {{"-port=é\u2028"}, "invalid value \"é\\u2028\" for flag -port: parse error"},
        {{"-usb=yes"}, "invalid boolean value \"yes\" for -usb: parse error"},
        {{"-usb="}, "invalid boolean value \"\" for -usb: parse error"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--=x"}, "bad flag syntax: --=x"},
    };
    for (const auto& c : cases) {
        ParseResult r = parse(c.args);
        std::string label = testing::PrintToString(c.args);
        EXPECT_TRUE(r.exit) << label;
        EXPECT_EQ(r.exitCode, 2) << label;
        EXPECT_EQ(r.output, c.message + "\n" + usage) << label;
    }
}

TEST(Options, HelpWritesUsageAloneAndSucceeds) {
    // Help is recognised with one or two dashes and even with a value, as in "-help=1".
    for (std::string arg : {"-h", "-help", "--h", "--help", "-help=1"}) {
        // "-port=1" before the help flag parses, and the unknown "-nope" after it is never
        // reached, so the output is the usage alone.
        ParseResult r = parse({"-port=1", arg, "-nope"});
        EXPECT_TRUE(r.exit) << arg;
        EXPECT_EQ(r.exitCode, 0) << arg;
        EXPECT_EQ(r.output, usage) << arg;
    }
}
