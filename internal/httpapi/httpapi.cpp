/*
 * Puts the scoreboard API on the router: Server registers the /api routes and "/ws", and Serve
 * runs the cross-origin and foreign-host checks before the mux sees a request. Each change handler
 * passes its edit to the owner's Change, which gives back the value the edit read. The reply gets
 * a Durable that the done callback sets only after broadcasting the new document, so the reply
 * leaves only after that change's save returned. StateDocument writes the JSON by hand with a
 * fixed member order, and the state request and the live push use the same bytes.
 */
#include "internal/httpapi/httpapi.hpp"

#include <charconv>
#include <optional>

#include "internal/httpapi/crossorigin.hpp"
#include "internal/httpapi/frontend.hpp"
#include "internal/httpapi/websocket.hpp"

namespace tallyboard::httpapi {

namespace {

// Sent unchanged, for any method, to every /api/ path that no exact route takes.
constexpr std::string_view apiInfo =
    R"({"endpoints":["GET  /api/state","POST /api/score?team=red|green","POST /api/next","POST /api/reset"],)"
    R"("service":"tallyboard","version":"1.0"})"
    "\n";

void appendInt(std::string& out, int64_t v) {
    // 24 bytes hold the longest int64 text, "-9223372036854775808" at 20 characters, so to_chars
    // cannot run out of room and res.ptr marks the end of the digits.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// The first value of "team" in the query; pairs holding ";" or a bad escape are skipped.
std::string teamParam(std::string_view query) {
    std::string key, value;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        size_t eq = pair.find('=');
        // A pair without "=" has an empty value: "team&x=1" yields "", which selectTeam rejects,
        // so the request gets 400.
        std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (!PercentDecode(pair.substr(0, eq), key, true) || !PercentDecode(rawValue, value, true)) continue;
        // The first "team" wins: "team=red&team=green" scores red.
        if (key == "team") return value;
    }
    return {};
}

// Only ASCII letters can lower-case into the four accepted words, so ASCII lower-casing decides alike.
std::optional<logik::Team> selectTeam(std::string value) {
    for (char& c : value) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // "RED", "Rot" and "rOt" match too.
    if (value == "red" || value == "rot") return logik::Rot;
    if (value == "green" || value == "gruen") return logik::Gruen;
    return std::nullopt;
}

Reply methodNotAllowed() { return ErrorReply(http::status::method_not_allowed, "Method not allowed"); }

Reply jsonReply(std::string body) {
    Reply r;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

// The change replies are JSON but labelled as plain text, which is what clients have always seen.
Reply changeReply(Reply r, std::string body) {
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
}

// What a change does once the save that holds it returned: push its document, then let its reply go.
logik::DoneFunc pushThenReply(Reply& r) {
    // The reply and the callback share the Durable, so it lives until the connection and the saver
    // are both done with it.
    r.durable = std::make_shared<Durable>();
    return [durable = r.durable](const logik::Document& doc) {
        // Pushing before Set means broadcastState has returned before the reply may go out.
        broadcastState(doc);
        durable->Set();
    };
}

}  // namespace

std::string StateDocument(const logik::Scoreboard& sb) {
    // All members are integers, so the compact form is written directly.
    std::string out = R"({"current_round":)";
    // Only a size guess: 64 bytes for the fixed text and three numbers, 24 per round; the string
    // grows if a round needs more.
    out.reserve(64 + (sb.Rounds ? sb.Rounds->size() * 24 : 0));
    appendInt(out, sb.CurrentRound);
    out += R"(,"green_score":)";
    appendInt(out, sb.GreenScore);
    out += R"(,"red_score":)";
    appendInt(out, sb.RedScore);
    out += R"(,"rounds":)";
    // A missing round list is written as null, not as an empty array "[]".
    if (!sb.Rounds) {
        out += "null";
    } else {
        out += '[';
        for (size_t i = 0; i < sb.Rounds->size(); i++) {
            if (i > 0) out += ',';
            out += R"({"Red":)";
            appendInt(out, (*sb.Rounds)[i].Red);
            out += R"(,"Green":)";
            appendInt(out, (*sb.Rounds)[i].Green);
            out += '}';
        }
        out += ']';
    }
    out += '}';
    return out;
}

logik::Document RenderState(const logik::Scoreboard& sb) { return NewDocument(StateDocument(sb)); }

Server::Server(std::string addr, logik::Owner& sb) : addr_(std::move(addr)), sb_(sb) { setupRoutes(); }

std::unique_ptr<Server> NewServer(std::string addr, logik::Owner& sb) {
    return std::make_unique<Server>(std::move(addr), sb);
}

void Server::setupRoutes() {
    mux_.Handle("/api/score", [this](const Request& r) { return handleScore(r); });
    mux_.Handle("/api/state", [this](const Request& r) { return handleState(r); });
    mux_.Handle("/api/next", [this](const Request& r) { return handleNextRound(r); });
    mux_.Handle("/api/reset", [this](const Request& r) { return handleReset(r); });
    mux_.Handle("/api/", [this](const Request& r) { return handleAPI(r); });
    mux_.Handle("/ws", wsHandler);
}

void Server::SetupFrontend() { httpapi::SetupFrontend(mux_); }

Reply Server::Serve(std::string_view method, std::string_view target,
                    std::function<std::string_view(std::string_view)> header) const {
    // A missing lookup becomes one that finds nothing, so both checks see a request with no
    // browser headers and pass it.
    if (!header) header = [](std::string_view) { return std::string_view(); };
    if (CrossOrigin(method, header)) return ErrorReply(http::status::forbidden, "cross-origin request refused");
    if (ForeignHost(method, header)) return ErrorReply(http::status::forbidden, "request to a non-local host name refused");
    return mux_.Serve(method, target, std::move(header));
}

// Each change goes through the owner: applied under its lock, with the reply's value read there;
// saved by its saver; pushed and answered after that save returned.
Reply Server::handleScore(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    auto team = selectTeam(teamParam(req.query));
    if (!team) return ErrorReply(http::status::bad_request, R"({"error":"invalid team. use red or green"})");
    Reply r;
    // The score comes from inside the edit, so two red scores that start from 4 reply 5 and 6,
    // never 6 twice.
    int64_t score = sb_.Change(
        [&](logik::Scoreboard& sb) {
            sb.Score(*team);
            return *team == logik::Rot ? sb.RedScore : sb.GreenScore;
        },
        pushThenReply(r));
    std::string body = R"({"status":"ok","team":")" + std::string(*team) + R"(","score":)";
    appendInt(body, score);
    body += '}';
    return changeReply(std::move(r), std::move(body));
}

Reply Server::handleState(const Request& req) {
    if (req.method != "GET") return methodNotAllowed();
    // The snapshot is the rendered document, so this body is the pushed frame plus a line feed.
    logik::Document doc = sb_.Snapshot();
    std::string_view text = DocumentText(*doc);
    std::string body;
    body.reserve(text.size() + 1);
    body.append(text).append(1, '\n');
    return jsonReply(std::move(body));
}

Reply Server::handleNextRound(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    Reply r;
    int64_t round = sb_.Change(
        [](logik::Scoreboard& sb) {
            sb.NextRound();
            return sb.CurrentRound;
        },
        pushThenReply(r));
    std::string body = R"({"status":"ok","round":)";
    appendInt(body, round);
    body += '}';
    return changeReply(std::move(r), std::move(body));
}

Reply Server::handleReset(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    Reply r;
    sb_.Change([](logik::Scoreboard& sb) { sb.Reset(); }, pushThenReply(r), true);
    return changeReply(std::move(r), R"({"status":"ok"})");
}

Reply Server::handleAPI(const Request&) {
    // Assigning the string_view keeps a view of the constant, which lives as long as the program,
    // so no copy is made.
    Reply r = jsonReply({});
    r.body = apiInfo;
    return r;
}

}  // namespace tallyboard::httpapi
