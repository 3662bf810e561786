// Decode cost of one ordinary query against hostile ones built to make a name reader loop.
// Built and run by bench/mdns.sh.
#include <chrono>
#include <cstdio>
#include <vector>

#include "internal/mdns/wire.hpp"

using namespace tallyboard::mdns;

// Decodes the same packet `rounds` times and prints the mean time of one Decode call in
// microseconds. Failed decodes are timed too; only successes add to `decoded`. So a hostile packet
// that is rejected quickly shows a low time with 0 decoded.
static void measure(const char* what, const std::vector<uint8_t>& packet, int rounds) {
    auto start = std::chrono::steady_clock::now();
    int decoded = 0;
    for (int i = 0; i < rounds; ++i) decoded += Decode(packet) ? 1 : 0;
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    std::printf("  %-46s %8.2f us per packet (%d of %d decoded)\n", what, took.count() / rounds, decoded, rounds);
}

int main() {
    Message query;
    // The ordinary case comes from Encode applied to one PTR question. Its bytes are whatever
    // Encode writes, and the 40 B in its label is not checked here.
    query.questions.push_back({*NameFromDotted("_tallyboard._tcp.local."), kTypePTR, kClassIN});
    std::printf("decode cost per datagram\n");
    measure("ordinary query for the service name (40 B)", *Encode(query), 100000);
    measure("question name pointing to itself", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 12, 0, 1}, 100000);
    measure("label and pointer back to it, in a loop",
            {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0xc0, 12, 0, 12, 0, 1}, 100000);
}
