#pragma once

#include <boost/asio/awaitable.hpp>

#include "config/routing_table.hpp"
#include "http/context.hpp"

namespace quillmere::proxy {

// Picks the upstream for the request's host and hands the request to the
// one handler that serves its path; a host without a route gets the list.
boost::asio::awaitable<void> ProxyHandler(http::Context& ctx, const config::RoutingTable& routes);

}  // namespace quillmere::proxy
