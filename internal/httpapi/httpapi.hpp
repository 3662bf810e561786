// The HTTP service: the JSON API of the scoreboard, the live channel and the page, on one listener.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.hpp"
#include "internal/httpapi/router.hpp"
#include "internal/httpapi/save_func.hpp"
#include "internal/logik/logik.hpp"

namespace tallyboard::httpapi {

struct serving;  // the listener's threads, in serve.cpp

class Server {
public:
    Server(std::string addr, logik::Owner& sb, SaveFunc save);

    // Adds the page routes to the router.
    void SetupFrontend();
    // Serves until accepting fails for good, and returns why; the listener's failure to open included.
    Error ListenAndServe();
    // Answers one request, without a network; for the connection loop and for tests. A state-changing
    // request from another site's page is refused (CrossOrigin); every other one is routed.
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
    Reply wsHandler(const Request& req);
    // Both run inside the change's locked section.
    void persist(const logik::Scoreboard& sb);
    void broadcastState(const logik::Scoreboard& sb);

    std::string addr_;
    logik::Owner& sb_;
    Mux mux_;
    SaveFunc saveFunc_;
    std::shared_ptr<serving> serving_;
};

std::unique_ptr<Server> NewServer(std::string addr, logik::Owner& sb, SaveFunc save);

// The compact JSON form of the scoreboard that the state request returns and the live channel pushes.
std::string StateDocument(const logik::Scoreboard& sb);

}  // namespace tallyboard::httpapi
