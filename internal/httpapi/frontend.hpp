// Delivery of the scoreboard page: the three built-in page files, and the page for every other path.
#pragma once

#include "internal/httpapi/router.hpp"

namespace tallyboard::httpapi {

// Registers the subtree "/" with frontendHandler.
void SetupFrontend(Mux& mux);

// Answers any method with a built-in file; a path the table does not know gets the page.
Reply frontendHandler(const Request& req);

}  // namespace tallyboard::httpapi
