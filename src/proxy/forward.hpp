#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "http/context.hpp"
#include "result.hpp"
#include "upstream/client.hpp"

namespace quillmere::proxy {

// Sends the client's request to `upstream` + its path and query, and relays
// the answer; the error reply when nothing comes back.
boost::asio::awaitable<void> forwardRequest(http::Context& ctx, std::string_view upstream);

// Sends the client's method, headers and body to `target`, following no
// redirect; the answer comes back with its body unread.
boost::asio::awaitable<Result<upstream::Response>> forwardAuthenticatedRequest(
    std::string_view target, http::Context& ctx);

// Relays status, headers and body of an upstream answer to the client.
boost::asio::awaitable<void> copyResponse(http::Context& ctx, upstream::Response& response);

// Status 500 with the error's text as a plain-text body.
boost::asio::awaitable<void> errorReply(http::Context& ctx, std::string_view error);

}  // namespace quillmere::proxy
