#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/context.hpp"

namespace quillmere::auth {

// "/v2/": the upstream's own base endpoint, with its 401 replaced by the
// proxy's challenge so that clients ask this proxy for their token.
boost::asio::awaitable<void> handleV2Request(http::Context& ctx, std::string_view upstream);

// The proxy challenge: realm "/v2/auth" on the host the client used.
boost::asio::awaitable<void> handleUnauthorized(http::Context& ctx);

}  // namespace quillmere::auth
