// The HTTP service: the JSON API of the scoreboard, the live channel and the page, on one listener.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.hpp"
#include "internal/httpapi/router.hpp"
#include "internal/logik/owner.hpp"

namespace tallyboard::httpapi {

struct serving;  // the listener's threads, in serve.cpp

class Server {
public:
    Server(std::string addr, logik::Owner& sb);

    // Adds the page routes to the router.
    void SetupFrontend();
    // Serves until accepting fails for good, and returns why; the listener's failure to open included.
    Error ListenAndServe();
    // Answers one request, without a network; for the connection loop and for tests. A state-changing
    // request from another site's page is refused (CrossOrigin); every other one is routed. A change's
    // reply carries `durable`: it may go out only once that is set.
    Reply Serve(std::string_view method, std::string_view target,
                std::function<std::string_view(std::string_view)> header = {}) const;
    // The connection loop over bytes in memory: `input` as one client sends it on one connection
    // before closing its side, read at most `readSize` bytes at a time; returns what the server
    // wrote. A request that takes the connection over ends the run. For the fuzz target and tests.
    std::string ServeBytes(std::string_view input, size_t readSize) const;

private:
    void setupRoutes();  // the API routes and "/ws"
    Reply handleScore(const Request& req);
    Reply handleState(const Request& req);
    Reply handleNextRound(const Request& req);
    Reply handleReset(const Request& req);
    Reply handleAPI(const Request& req);

    std::string addr_;
    logik::Owner& sb_;
    Mux mux_;
    std::shared_ptr<serving> serving_;
};

// The scoreboard's owner, built with RenderState, saves every change and hands it on.
std::unique_ptr<Server> NewServer(std::string addr, logik::Owner& sb);

// The compact JSON form of the scoreboard that the state request returns and the live channel pushes.
std::string StateDocument(const logik::Scoreboard& sb);
// The state document as the live channel sends it, one text frame; the state request serves the same bytes.
logik::Document RenderState(const logik::Scoreboard& sb);

}  // namespace tallyboard::httpapi
