// The JSON API and the router's rules, as a client sees them, without a network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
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
    StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) { ::dup2(::fileno(file_), 2); }
    ~StderrCapture() {
        ::dup2(saved_, 2);
        ::close(saved_);
        std::fclose(file_);
    }
    std::string Text() {
        std::fflush(file_);
        std::string out;
        char buf[4096];
        std::rewind(file_);
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
        return out;
    }

private:
    std::FILE* file_;
    int saved_;
};

// A server around a scoreboard, recording every save.
struct Api : testing::Test {
    logik::Owner sb{logik::NewScoreboard()};
    std::vector<logik::Scoreboard> saves;
    std::unique_ptr<Server> server = NewServer(":0", sb, [this](const logik::Scoreboard& s) -> Result<void> {
        saves.push_back(s);
        return {};
    });

    Reply call(std::string_view method, std::string_view target) { return server->Serve(method, target); }
    std::string state() { return std::string(call("GET", "/api/state").Body()); }
};

const std::string freshState = R"({"current_round":1,"green_score":0,"red_score":0,"rounds":[]})"
                               "\n";

}  // namespace

TEST_F(Api, FreshState) {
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
    EXPECT_EQ(saves.size(), 9u);
}

TEST_F(Api, InvalidTeamChangesNothing) {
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
    EXPECT_EQ(state(), R"({"current_round":2,"green_score":0,"red_score":0,"rounds":[{"Red":2,"Green":1}]})"
                       "\n");
    Reply reset = call("POST", "/api/reset");
    EXPECT_EQ(reset.Body(), R"({"status":"ok"})");
    EXPECT_EQ(state(), freshState);
    ASSERT_EQ(saves.size(), 5u);
    EXPECT_EQ(saves[3].CurrentRound, 2);
    EXPECT_EQ(saves[4], logik::NewScoreboard());
}

TEST(ApiLoaded, AbsentRoundListReadsNullUntilNextOrReset) {
    for (std::string change : {"/api/next", "/api/reset"}) {
        logik::Owner sb(logik::Scoreboard{3, std::nullopt, 1, 0});
        auto server = NewServer(":0", sb, nullptr);  // without a save hook changes stay in memory
        EXPECT_EQ(server->Serve("GET", "/api/state").Body(),
                  R"({"current_round":3,"green_score":0,"red_score":1,"rounds":null})"
                  "\n");
        server->Serve("POST", "/api/score?team=green");
        EXPECT_EQ(server->Serve("GET", "/api/state").Body(),
                  R"({"current_round":3,"green_score":1,"red_score":1,"rounds":null})"
                  "\n");
        server->Serve("POST", change);
        std::string want = change == "/api/next"
                               ? R"({"current_round":4,"green_score":0,"red_score":0,"rounds":[{"Red":1,"Green":1}]})"
                               : R"({"current_round":1,"green_score":0,"red_score":0,"rounds":[]})";
        EXPECT_EQ(server->Serve("GET", "/api/state").Body(), want + "\n");
    }
}

TEST_F(Api, EverythingElseUnderApiDescribesTheApi) {
    const std::string info =
        R"({"endpoints":["GET  /api/state","POST /api/score?team=red|green","POST /api/next","POST /api/reset"],)"
        R"("service":"tallyboard","version":"1.0"})"
        "\n";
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
    EXPECT_EQ(header(get, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(get.Body(), "<a href=\"/api/\">Moved Permanently</a>.\n\n");
    Reply post = call("POST", "/api");
    EXPECT_EQ(header(post, "Content-Type"), "<none>");
    EXPECT_EQ(post.Body(), "");
    EXPECT_TRUE(saves.empty());
}

TEST_F(Api, ExactRoutesAndDecoding) {
    EXPECT_EQ(call("GET", "/api/%73tate").Body(), freshState);  // compared after percent-decoding
    EXPECT_EQ(call("GET", "http://example/api/state").Body(), freshState);
    EXPECT_EQ(call("POST", "/api/score?team=red").status, http::status::ok);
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
    const std::string own = "http://10.0.0.2:3000";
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
        Reply r = server->Serve(c.method, c.target, [&](std::string_view name) -> std::string_view {
            if (name == "Host") return "10.0.0.2:3000";
            if (name == "Origin") return c.origin;
            if (name == "Sec-Fetch-Site") return c.fetchSite;
            return {};
        });
        if (c.refused) {
            EXPECT_EQ(r.status, http::status::forbidden) << where;
            EXPECT_EQ(r.Body(), "cross-origin request refused\n") << where;
            EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8") << where;
            EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << where;
            EXPECT_EQ(saves.size(), savesBefore) << where;
        } else {
            EXPECT_NE(r.status, http::status::forbidden) << where;
            EXPECT_EQ(saves.size(), savesBefore + (c.method == "POST" ? 1 : 0)) << where;
        }
    }
    EXPECT_EQ(state(), R"({"current_round":1,"green_score":0,"red_score":5,"rounds":[]})"
                       "\n");
}

// What one connection may make the server hold is bounded: a long head gets 431, a chunk-size line
// that never ends gets 400, each after at most 16 KiB; heads and chunked bodies below that pass.
TEST_F(Api, ConnectionLoopBoundsWhatARequestHolds) {
    auto headWith = [](size_t size) {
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
        EXPECT_TRUE(out.starts_with(c.replyStart)) << c.name << ": " << out.substr(0, 60);
    }
    EXPECT_EQ(saves.size(), 1u);  // only the chunked body that ends
}

TEST(ApiSave, FailedSaveStillAnswersAndLogs) {
    logik::Owner sb(logik::NewScoreboard());
    auto server = NewServer(":0", sb, [](const logik::Scoreboard&) -> Result<void> {
        return Fail(Error::Wrap("failed to write state file", Error("open x: Read-only file system")));
    });
    StderrCapture err;
    Reply r = server->Serve("POST", "/api/score?team=green");
    EXPECT_EQ(r.status, http::status::ok);
    EXPECT_EQ(r.Body(), R"({"status":"ok","team":"gruen","score":1})");
    EXPECT_EQ(err.Text(), "[persist] Save error: failed to write state file: open x: Read-only file system\n");
}

// Every reply and every save sees one whole change: the change, its save and its reply value
// run as one section.
TEST(ApiConcurrency, ConcurrentChangesAreSerialised) {
    logik::Owner sb(logik::NewScoreboard());
    std::mutex savesMu;
    std::vector<int64_t> savedTotals;
    auto server = NewServer(":0", sb, [&](const logik::Scoreboard& s) -> Result<void> {
        std::lock_guard lock(savesMu);
        savedTotals.push_back(s.RedScore + s.GreenScore);
        return {};
    });
    constexpr int threads = 8, perThread = 200;
    std::vector<std::vector<std::string>> replies(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < perThread; i++) {
                std::string team = (t + i) % 2 ? "red" : "green";
                replies[t].emplace_back(server->Serve("POST", "/api/score?team=" + team).Body());
                server->Serve("GET", "/api/state");
            }
        });
    }
    for (auto& th : pool) th.join();
    ASSERT_EQ(savedTotals.size(), size_t{threads * perThread});
    for (size_t i = 0; i < savedTotals.size(); i++) ASSERT_EQ(savedTotals[i], static_cast<int64_t>(i + 1));
    std::set<std::string> distinct;
    for (const auto& rs : replies) distinct.insert(rs.begin(), rs.end());
    EXPECT_EQ(distinct.size(), size_t{threads * perThread});  // no two replies show the same count
    EXPECT_EQ(server->Serve("GET", "/api/state").Body(),
              R"({"current_round":1,"green_score":800,"red_score":800,"rounds":[]})"
              "\n");
}
