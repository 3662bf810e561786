// The JSON API and the router's rules, as a client sees them, without a network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "internal/httpapi/httpapi.hpp"

using namespace tallyboard;
using namespace tallyboard::httpapi;

namespace {

std::string header(const Reply& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) return v;
    }
    return "<none>";
}

// Captures what the code under test writes to standard error.
class StderrCapture {
public:
    // Points descriptor 2 at an anonymous temporary file and keeps a duplicate of the old stderr
    // for the destructor. Writes through descriptor 2 from any thread land in the file while the
    // capture lives.
    StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) { ::dup2(::fileno(file_), 2); }
    // Restores stderr before closing the temporary file, so nothing written afterwards goes to a
    // closed descriptor.
    ~StderrCapture() {
        ::dup2(saved_, 2);
        ::close(saved_);
        std::fclose(file_);
    }
    std::string Text() {
        std::fflush(file_);
        std::string out;
        char buf[4096];
        // Descriptor 2 shares its file offset with file_. Reading to the end therefore leaves the
        // offset at the end, so later writes append and each call returns everything written so
        // far.
        std::rewind(file_);
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
        return out;
    }

private:
    std::FILE* file_;
    int saved_;
};

// Routes one request as the connection loop does: a change's reply is taken once its save returned.
Reply serve(Server& server, std::string_view method, std::string_view target) {
    Reply r = server.Serve(method, target);
    // durable is set only for a request that changed the board. Waiting on it means the save hook
    // has run before the test looks at saves.
    if (r.durable) r.durable->Wait();
    return r;
}

// A server around a scoreboard, recording every save. Requests come one at a time, so each change
// has a save of its own.
struct Api : testing::Test {
    // saves gets every saved board in order. kept gets the board the hook was told was replaced,
    // which the test below shows for the reset.
    std::vector<logik::Scoreboard> saves, kept;
    logik::Owner sb{logik::NewScoreboard(),
                    [this](const logik::Scoreboard& s, const logik::Scoreboard* replaced) -> Result<void> {
                        saves.push_back(s);
                        if (replaced) kept.push_back(*replaced);
                        return {};
                    },
                    RenderState};
    // Tests call Serve or ServeBytes directly, so no socket is ever used.
    std::unique_ptr<Server> server = NewServer(":0", sb);

    Reply call(std::string_view method, std::string_view target) { return serve(*server, method, target); }
    std::string state() { return std::string(call("GET", "/api/state").Body()); }
};

// Rounds render as an empty list for a new board. The state endpoint adds the trailing newline.
const std::string freshState = R"({"current_round":1,"green_score":0,"red_score":0,"rounds":[]})"
                               "\n";

}  // namespace

TEST_F(Api, FreshState) {
    // The query string is ignored for the state route, and Content-Type is the only header set.
    Reply r = call("GET", "/api/state?x=1");
    EXPECT_EQ(r.status, http::status::ok);
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    EXPECT_EQ(r.Body(), freshState);
    EXPECT_EQ(r.headers.size(), 1u);
}

TEST_F(Api, ScoreAcceptsBothLanguagesInAnyCase) {
    struct Case {
        std::string query;
        std::string body;
    };
    // Team names match in any case, in English or German, after percent-decoding (%52 is R). A
    // pair that does not parse, such as "x;y=1" or "bad%zz", is skipped, and the first valid team
    // value is used. The reply names the team in German with its new score, ending at red 6 and
    // green 3.
    const Case cases[] = {
        {"team=RED", R"({"status":"ok","team":"rot","score":1})"},
        {"team=Rot", R"({"status":"ok","team":"rot","score":2})"},
        {"team=rot", R"({"status":"ok","team":"rot","score":3})"},
        {"team=red&team=green", R"({"status":"ok","team":"rot","score":4})"},
        {"team=%52ed", R"({"status":"ok","team":"rot","score":5})"},
        {"x;y=1&team=red", R"({"status":"ok","team":"rot","score":6})"},
        {"team=GRUEN", R"({"status":"ok","team":"gruen","score":1})"},
        {"team=green", R"({"status":"ok","team":"gruen","score":2})"},
        {"team=bad%zz&team=Green", R"({"status":"ok","team":"gruen","score":3})"},
    };
    for (const auto& c : cases) {
        Reply r = call("POST", "/api/score?" + c.query);
        EXPECT_EQ(r.status, http::status::ok) << c.query;
        EXPECT_EQ(r.Body(), c.body) << c.query;
        EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8") << c.query;
    }
    EXPECT_EQ(state(), R"({"current_round":1,"green_score":3,"red_score":6,"rounds":[]})"
                       "\n");
    // Requests here are sequential, so each of the nine scores gets its own save.
    EXPECT_EQ(saves.size(), 9u);
}

TEST_F(Api, InvalidTeamChangesNothing) {
    // Refused inputs: no query, an empty or missing value, an unknown team, a "+" prefix, a
    // capitalised parameter name, and a semicolon in the key or value.
    for (std::string query : {"", "?", "?team=", "?team", "?team=blue", "?team=+red", "?Team=red", "?team;=red",
                              "?team=red;x"}) {
        Reply r = call("POST", "/api/score" + query);
        EXPECT_EQ(r.status, http::status::bad_request) << query;
        EXPECT_EQ(r.Body(), "{\"error\":\"invalid team. use red or green\"}\n") << query;
        EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    }
    EXPECT_EQ(state(), freshState);
    EXPECT_TRUE(saves.empty());
}

TEST_F(Api, WrongMethodsAreRefusedBeforeAnythingElse) {
    // The method is checked before the query: a GET with a valid team still gets 405. Method names
    // are case-sensitive, so "post" and "get" are refused. No Allow header is sent.
    const std::pair<std::string, std::string> cases[] = {
        {"GET", "/api/score?team=red"}, {"post", "/api/score?team=red"}, {"PUT", "/api/score"},
        {"HEAD", "/api/state"},         {"POST", "/api/state"},          {"get", "/api/state"},
        {"GET", "/api/next"},           {"GET", "/api/reset"},           {"DELETE", "/api/reset"},
    };
    for (const auto& [method, target] : cases) {
        Reply r = call(method, target);
        EXPECT_EQ(r.status, http::status::method_not_allowed) << method << " " << target;
        EXPECT_EQ(r.Body(), "Method not allowed\n");
        EXPECT_EQ(header(r, "Allow"), "<none>");
    }
    EXPECT_EQ(state(), freshState);
    EXPECT_TRUE(saves.empty());
}

TEST_F(Api, NextRoundAndReset) {
    call("POST", "/api/score?team=red");
    call("POST", "/api/score?team=red");
    call("POST", "/api/score?team=green");
    Reply next = call("POST", "/api/next");
    EXPECT_EQ(next.Body(), R"({"status":"ok","round":2})");
    EXPECT_EQ(header(next, "Content-Type"), "text/plain; charset=utf-8");
    // The next round zeroes both scores and appends the finished round, with red 2 and green 1, to
    // rounds.
    EXPECT_EQ(state(), R"({"current_round":2,"green_score":0,"red_score":0,"rounds":[{"Red":2,"Green":1}]})"
                       "\n");
    Reply reset = call("POST", "/api/reset");
    EXPECT_EQ(reset.Body(), R"({"status":"ok"})");
    EXPECT_EQ(state(), freshState);
    // Three scores, one next and one reset make five saves, so saves[3] is the board just after
    // the next round.
    ASSERT_EQ(saves.size(), 5u);
    EXPECT_EQ(saves[3].CurrentRound, 2);
    EXPECT_EQ(saves[4], logik::NewScoreboard());
    EXPECT_EQ(kept, std::vector<logik::Scoreboard>{saves[3]});  // the reset keeps what it replaced
}

TEST(ApiLoaded, AbsentRoundListReadsNullUntilNextOrReset) {
    for (std::string change : {"/api/next", "/api/reset"}) {
        // Without a save hook changes stay in memory.
        logik::Owner sb(logik::Scoreboard{3, std::nullopt, 1, 0}, nullptr, RenderState);
        auto server = NewServer(":0", sb);
        EXPECT_EQ(server->Serve("GET", "/api/state").Body(),
                  R"({"current_round":3,"green_score":0,"red_score":1,"rounds":null})"
                  "\n");
        serve(*server, "POST", "/api/score?team=green");
        EXPECT_EQ(server->Serve("GET", "/api/state").Body(),
                  R"({"current_round":3,"green_score":1,"red_score":1,"rounds":null})"
                  "\n");
        // A next round starts a list holding the finished round and moves to round 4; a reset
        // replaces the whole board with a new one. Either way the null list becomes a list.
        serve(*server, "POST", change);
        std::string want = change == "/api/next"
                               ? R"({"current_round":4,"green_score":0,"red_score":0,"rounds":[{"Red":1,"Green":1}]})"
                               : R"({"current_round":1,"green_score":0,"red_score":0,"rounds":[]})";
        EXPECT_EQ(server->Serve("GET", "/api/state").Body(), want + "\n");
    }
}

// The state request serves the document inside the frame the live channel sends, whatever the
// length of the frame's header.
TEST(ApiLoaded, LongStatesAreServedWhole) {
    for (size_t rounds : {3, 200, 3000}) {
        // 3, 200 and 3000 rounds of red 12 and green 34 give documents of very different lengths.
        // Each must come back exactly as StateDocument renders it, plus the newline.
        logik::Scoreboard board{static_cast<int64_t>(rounds) + 1, std::vector<logik::Round>(rounds, {12, 34}), 5, 6};
        logik::Owner sb(board, nullptr, RenderState);
        auto server = NewServer(":0", sb);
        EXPECT_EQ(server->Serve("GET", "/api/state").Body(), StateDocument(board) + "\n") << rounds;
    }
}

TEST_F(Api, EverythingElseUnderApiDescribesTheApi) {
    const std::string info =
        R"({"endpoints":["GET  /api/state","POST /api/score?team=red|green","POST /api/next","POST /api/reset"],)"
        R"("service":"tallyboard","version":"1.0"})"
        "\n";
    // Any method on any /api/ path that matches no exact route gets the description with status
    // 200. That includes a trailing slash after a route and a path that differs only in case, as
    // in "/api/State".
    for (auto [method, target] : {std::pair{"GET", "/api/"}, {"DELETE", "/api/anything"}, {"POST", "/api/score/"},
                                  {"PATCH", "/api/a/b?team=red"}, {"GET", "/api/State"}}) {
        Reply r = call(method, target);
        EXPECT_EQ(r.status, http::status::ok) << target;
        EXPECT_EQ(header(r, "Content-Type"), "application/json");
        EXPECT_EQ(r.Body(), info) << target;
    }
    EXPECT_TRUE(saves.empty());
}

TEST_F(Api, RouterCleansAndRedirects) {
    struct Case {
        std::string method, target, location;
    };
    // Every case redirects with 301 to the cleaned path and keeps the query. ".." never climbs
    // above "/", and duplicate slashes collapse. Escapes are kept in Location, as in "/c%20d", but
    // "%2e%2e" counts as "..". A bare "/api" is redirected to "/api/", also after cleaning.
    const Case cases[] = {
        {"GET", "/api", "/api/"},
        {"GET", "/api?x=1", "/api/?x=1"},
        {"POST", "/api", "/api/"},
        {"GET", "/api/../api/state", "/api/state"},
        {"GET", "/api/./state?team=red", "/api/state?team=red"},
        {"GET", "//api//state", "/api/state"},
        {"GET", "/./app.js", "/app.js"},
        {"GET", "/a/../", "/"},
        {"GET", "/../..", "/"},
        {"GET", "/x/./", "/x/"},
        {"GET", "/a%20b/../c%20d", "/c%20d"},
        {"GET", "/%2e%2e/api", "/api/"},
    };
    for (const auto& c : cases) {
        Reply r = call(c.method, c.target);
        EXPECT_EQ(r.status, http::status::moved_permanently) << c.target;
        EXPECT_EQ(header(r, "Location"), c.location) << c.target;
    }
    Reply get = call("GET", "/api");
    // A GET redirect gets a small HTML body with a link; the POST redirect below has neither a
    // body nor a Content-Type.
    EXPECT_EQ(header(get, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(get.Body(), "<a href=\"/api/\">Moved Permanently</a>.\n\n");
    Reply post = call("POST", "/api");
    EXPECT_EQ(header(post, "Content-Type"), "<none>");
    EXPECT_EQ(post.Body(), "");
    EXPECT_TRUE(saves.empty());
}

TEST_F(Api, ExactRoutesAndDecoding) {
    // Also accepted: an absolute-form target, whose path alone is routed.
    EXPECT_EQ(call("GET", "/api/%73tate").Body(), freshState);  // compared after percent-decoding
    EXPECT_EQ(call("GET", "http://example/api/state").Body(), freshState);
    EXPECT_EQ(call("POST", "/api/score?team=red").status, http::status::ok);
    // The asterisk target, a bad percent escape and a path without a leading slash are all
    // rejected with 400.
    EXPECT_EQ(call("GET", "*").status, http::status::bad_request);
    EXPECT_EQ(call("OPTIONS", "*").status, http::status::bad_request);
    EXPECT_EQ(call("GET", "/bad%zzescape").status, http::status::bad_request);
    EXPECT_EQ(call("GET", "relative").status, http::status::bad_request);
}

// A page of another site in the same browser must not change the score; the page itself, other
// programs and reading stay open.
TEST_F(Api, CrossOriginChangesAreRefused) {
    struct Case {
        std::string method, target, origin, fetchSite;
        bool refused;
    };
    // Matches the Host value the header callback below reports, so it counts as the page's own
    // origin.
    const std::string own = "http://10.0.0.2:3000";
    // When Sec-Fetch-Site is given, only "same-origin" and "none" pass. Without it, Origin must
    // match the Host's scheme, host and port exactly; a trailing slash is accepted, and "null" or
    // a different or missing port is refused. A request with neither header passes. Only changing
    // methods are refused: GET, HEAD, OPTIONS and /ws pass cross-site, while DELETE on an
    // unmatched /api path is refused.
    const Case cases[] = {
        {"POST", "/api/reset", "http://evil.example", "cross-site", true},
        {"POST", "/api/score?team=red", "", "cross-site", true},
        {"POST", "/api/score?team=red", own, "same-site", true},  // another port of the same host
        {"DELETE", "/api/anything", "http://evil.example", "cross-site", true},
        {"POST", "/api/next", "http://evil.example", "", true},  // browsers without Sec-Fetch-Site
        {"POST", "/api/next", "http://10.0.0.2:8080", "", true},
        {"POST", "/api/next", "http://10.0.0.2", "", true},
        {"POST", "/api/next", "null", "", true},
        {"POST", "/api/score?team=red", own, "same-origin", false},  // the page itself
        {"POST", "/api/score?team=red", "", "none", false},
        {"POST", "/api/score?team=red", own, "", false},
        {"POST", "/api/score?team=red", own + "/", "", false},
        {"POST", "/api/score?team=red", "", "", false},  // curl, scripts
        {"GET", "/api/state", "http://evil.example", "cross-site", false},
        {"HEAD", "/", "http://evil.example", "cross-site", false},
        {"OPTIONS", "/api/score", "http://evil.example", "cross-site", false},
        {"GET", "/ws", "http://evil.example", "cross-site", false},
    };
    for (const auto& c : cases) {
        std::string where = c.method + " " + c.target + " origin=" + c.origin + " site=" + c.fetchSite;
        size_t savesBefore = saves.size();
        // The third argument looks up request headers; an empty view stands for a header that was
        // not sent.
        Reply r = server->Serve(c.method, c.target, [&](std::string_view name) -> std::string_view {
            if (name == "Host") return "10.0.0.2:3000";
            if (name == "Origin") return c.origin;
            if (name == "Sec-Fetch-Site") return c.fetchSite;
            return {};
        });
        if (r.durable) r.durable->Wait();
        if (c.refused) {
            EXPECT_EQ(r.status, http::status::forbidden) << where;
            EXPECT_EQ(r.Body(), "cross-origin request refused\n") << where;
            EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8") << where;
            EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << where;
            EXPECT_EQ(saves.size(), savesBefore) << where;
        } else {
            EXPECT_NE(r.status, http::status::forbidden) << where;
            // Each allowed POST saves exactly once, and the other allowed methods save nothing.
            EXPECT_EQ(saves.size(), savesBefore + (c.method == "POST" ? 1 : 0)) << where;
        }
    }
    // Five POSTs were allowed, all for red.
    EXPECT_EQ(state(), R"({"current_round":1,"green_score":0,"red_score":5,"rounds":[]})"
                       "\n");
}

// What one connection may make the server hold is bounded: a long head gets 431, a chunk-size line
// that never ends gets 400, each after at most 16 KiB; heads and chunked bodies below that pass.
TEST_F(Api, ConnectionLoopBoundsWhatARequestHolds) {
    auto headWith = [](size_t size) {
        // The head is exactly size bytes: this prefix, cookie filler, and the four-byte blank-line
        // terminator. size must exceed the prefix plus 4.
        std::string head = "GET /api/state HTTP/1.1\r\nHost: x\r\nCookie: ";
        head.append(size - head.size() - 4, 'c');
        return head + "\r\n\r\n";
    };
    auto repeat = [](std::string_view s, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; i++) out += s;
        return out;
    };
    const std::string chunked = "POST /api/score?team=red HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string name, input, replyStart;
    };
    // 16384 bytes pass and 16385 get 431. 3000 fields of six bytes also exceed the limit, so it
    // counts the whole head, not one line. A chunk-size line or trailer that never ends gets 400.
    // The chunk size 100000 is hex for 1 << 20, the exact length of the 'b' run, so a body larger
    // than 16 KiB still passes.
    const Case cases[] = {
        {"head of 16 KiB", headWith(16 * 1024), "HTTP/1.1 200 OK\r\n"},
        {"head of 16 KiB + 1", headWith(16 * 1024 + 1), "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"endless header line", "GET / HTTP/1.1\r\nX: " + std::string(1 << 20, 'a'), "HTTP/1.1 431 "},
        {"head of many small fields", "GET / HTTP/1.1\r\nHost: x\r\n" + repeat("a: b\r\n", 3000) + "\r\n", "HTTP/1.1 431 "},
        {"endless chunk extension", chunked + "1;" + std::string(1 << 20, 'a'), "HTTP/1.1 400 Bad Request\r\n"},
        {"endless chunk size", chunked + std::string(1 << 20, '0'), "HTTP/1.1 400 Bad Request\r\n"},
        {"endless trailer", chunked + "0\r\nX: " + std::string(1 << 20, 'a'), "HTTP/1.1 400 Bad Request\r\n"},
        {"long chunked body", chunked + "100000\r\n" + std::string(1 << 20, 'b') + "\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK\r\n"},
    };
    for (const auto& c : cases) {
        std::string out = server->ServeBytes(c.input, 4096);
        // Only the start of the reply is checked; the substring shows the status line when it
        // fails.
        EXPECT_TRUE(out.starts_with(c.replyStart)) << c.name << ": " << out.substr(0, 60);
    }
    // Only the long chunked body is a complete POST, so it is the one change saved.
    EXPECT_EQ(saves.size(), 1u);  // only the chunked body that ends
}

TEST(ApiSave, FailedSaveStillAnswersAndLogs) {
    logik::Owner sb(
        logik::NewScoreboard(),
        [](const logik::Scoreboard&, const logik::Scoreboard*) -> Result<void> {
            // Every save fails with a wrapped error.
            return Fail(Error::Wrap("failed to write state file", Error("open x: Read-only file system")));
        },
        RenderState);
    auto server = NewServer(":0", sb);
    StderrCapture err;
    Reply r = serve(*server, "POST", "/api/score?team=green");
    EXPECT_EQ(r.status, http::status::ok);
    EXPECT_EQ(r.Body(), R"({"status":"ok","team":"gruen","score":1})");
    // The change still answers 200 with the new score. The log line joins the wrapped messages
    // with ": " after the "[persist] Save error: " prefix.
    EXPECT_TRUE(err.Text().starts_with(
        "[persist] Save error: failed to write state file: open x: Read-only file system\n"))
        << err.Text();
}

// A save that takes its time: every reply and every save sees whole changes, changes queued behind a
// save are written together by the next one, and a reply never comes before the save that holds it.
TEST(ApiConcurrency, ConcurrentChangesAreSerialisedAndSavedTogether) {
    std::mutex savesMu;
    std::vector<int64_t> savedTotals;
    // The last saved score of each team, written inside the hook after the save finished.
    std::atomic<int64_t> durableRed = 0, durableGreen = 0;
    logik::Owner sb(
        logik::NewScoreboard(),
        [&](const logik::Scoreboard& s, const logik::Scoreboard*) -> Result<void> {
            // Holding each save for 2 ms lets changes pile up behind it, so one save can cover
            // several of them.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard lock(savesMu);
            savedTotals.push_back(s.RedScore + s.GreenScore);
            durableRed = s.RedScore;
            durableGreen = s.GreenScore;
            return {};
        },
        RenderState);
    auto server = NewServer(":0", sb);
    constexpr int threads = 8, perThread = 100;
    std::vector<std::vector<std::string>> replies(threads);
    std::atomic<bool> early = false;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < perThread; i++) {
                // Alternating on (t + i) % 2 gives each thread 50 red and 50 green, so each team
                // ends at 400.
                std::string team = (t + i) % 2 ? "red" : "green";
                Reply r = serve(*server, "POST", "/api/score?team=" + team);
                std::string body(r.Body());
                // Takes the number after the last colon; stoll stops at the closing brace, so
                // "score":17} gives 17.
                int64_t score = std::stoll(body.substr(body.rfind(':') + 1));
                // A reply whose score is above its team's last saved score was sent before the
                // save that holds it.
                if (score > (team == "red" ? durableRed : durableGreen)) early = true;
                replies[t].push_back(body);
                // Reads between changes must not disturb the order of saves or their counts.
                server->Serve("GET", "/api/state");
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_FALSE(early) << "a reply came before its save";
    ASSERT_FALSE(savedTotals.empty());
    EXPECT_LT(savedTotals.size(), size_t{threads * perThread}) << "no two changes ever shared a save";
    // Saved totals never drop, so no save writes an older board after a newer one.
    EXPECT_TRUE(std::is_sorted(savedTotals.begin(), savedTotals.end()));
    EXPECT_EQ(savedTotals.back(), threads * perThread);
    std::set<std::string> distinct;
    for (const auto& rs : replies) distinct.insert(rs.begin(), rs.end());
    // Each team's replies carry scores 1 to 400 once each, so all 800 bodies differ only if every
    // change was applied whole.
    EXPECT_EQ(distinct.size(), size_t{threads * perThread});  // no two replies show the same count
    EXPECT_EQ(server->Serve("GET", "/api/state").Body(),
              R"({"current_round":1,"green_score":400,"red_score":400,"rounds":[]})"
              "\n");
}
