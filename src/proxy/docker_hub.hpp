#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/context.hpp"

namespace quillmere::proxy {

// Docker Hub serves single-segment repositories under "library/": short API
// paths are redirected there, everything else is forwarded to Docker Hub.
boost::asio::awaitable<void> handleDockerHubRequest(http::Context& ctx);

}  // namespace quillmere::proxy
