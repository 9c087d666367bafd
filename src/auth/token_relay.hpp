#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "auth/challenge.hpp"
#include "http/context.hpp"
#include "result.hpp"
#include "upstream/client.hpp"

namespace quillmere::auth {

// "/v2/auth": finds the upstream's token service from its challenge, asks it
// for a token with the client's scope and credentials, relays the answer.
boost::asio::awaitable<void> handleAuthRequest(http::Context& ctx, std::string_view upstream);

// Docker Hub keeps single-segment repositories under "library/":
// "repository:app:pull" becomes "repository:library/app:pull".
std::string expandDockerHubScope(std::string_view scope);

// Asks the token service named by the challenge's realm for a token.
boost::asio::awaitable<Result<upstream::Response>> fetchToken(const ChallengeParameters& challenge,
                                                              std::string_view scope,
                                                              std::string_view credentials);

}  // namespace quillmere::auth
