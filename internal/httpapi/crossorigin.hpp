// Protection of state-changing requests against pages of other sites that a browser on the venue
// network has open: a simple cross-site POST needs no preflight, so without this any page could score.
#pragma once

#include <functional>
#include <string_view>

namespace tallyboard::httpapi {

// True for a request that a browser sent on behalf of another site's page and that must be refused.
// GET, HEAD and OPTIONS always pass. Otherwise the browser's Sec-Fetch-Site decides ("same-origin" and
// "none" pass); older browsers send no Sec-Fetch-Site, and their Origin must name the host the request
// was sent to. A request with neither header comes from no browser page (curl, scripts) and passes.
bool CrossOrigin(std::string_view method, const std::function<std::string_view(std::string_view)>& header);

// True for a change that a browser sent (it carries Origin or Sec-Fetch-Site) to a host name that
// could belong to anyone on the internet. A page there can point its own name at this server (DNS
// rebinding) and then pass as same-origin; names of the local network and addresses cannot be
// re-pointed by an outsider. IP literals, single labels and names under .local, .lan, .home.arpa,
// .internal and .localdomain pass.
bool ForeignHost(std::string_view method, const std::function<std::string_view(std::string_view)>& header);

}  // namespace tallyboard::httpapi
