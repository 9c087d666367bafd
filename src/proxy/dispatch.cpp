/*
 * Routes each incoming request. The host selects an upstream from the routing table, then the path
 * picks the handler. The two /v2/ authentication paths are tested before the Docker Hub case, so
 * they apply to every upstream, Docker Hub included. A host without a route gets a 404 JSON
 * listing of all routes, with passwords masked.
 */
#include "proxy/dispatch.hpp"

#include "auth/base_check.hpp"
#include "auth/token_relay.hpp"
#include "proxy/docker_hub.hpp"
#include "proxy/forward.hpp"

namespace quillmere::proxy {

namespace {

http::JsonObject routeListing(const config::RoutingTable& routes) {
    http::JsonObject listing;
    for (const auto& [host, upstream] : routes) listing.set(host, config::maskPassword(upstream));
    return http::JsonObject().set("routes", std::move(listing));
}

}  // namespace

boost::asio::awaitable<void> ProxyHandler(http::Context& ctx, const config::RoutingTable& routes) {
    auto upstream = config::lookup(routes, ctx.request().host);
    if (upstream.empty()) {
        auto listing = routeListing(routes);
        co_await ctx.json(404, listing);
        co_return;
    }
    const auto& path = ctx.request().path;
    if (path == "/v2/") {
        co_await auth::handleV2Request(ctx, upstream);
    } else if (path == "/v2/auth") {
        co_await auth::handleAuthRequest(ctx, upstream);
    } else if (upstream == config::kDockerHubUpstream) {
        co_await handleDockerHubRequest(ctx);
    } else {
        co_await forwardRequest(ctx, upstream);
    }
}

}  // namespace quillmere::proxy
