/*
 * Serves the registry base endpoint: the client's request is forwarded with its credentials to the
 * upstream's "/v2/" and the answer is relayed, except that an upstream 401 is replaced by this
 * proxy's own challenge.
 */
#include "auth/base_check.hpp"

#include <string>

#include "proxy/forward.hpp"

namespace quillmere::auth {

boost::asio::awaitable<void> handleV2Request(http::Context& ctx, std::string_view upstream) {
    std::string target = std::string(upstream) + "/v2/";
    auto response = co_await proxy::forwardAuthenticatedRequest(target, ctx);
    if (!response) {
        co_await proxy::errorReply(ctx, response.error());
        co_return;
    }
    // Only 401 is rewritten; every other status goes to copyResponse.
    if (response->status == 401) {
        co_await handleUnauthorized(ctx);
    } else {
        co_await proxy::copyResponse(ctx, *response);
    }
}

boost::asio::awaitable<void> handleUnauthorized(http::Context& ctx) {
    // The realm is built from the Host the client sent, so the client comes back to this proxy for
    // its token.
    std::string realm = "https://" + ctx.request().host + "/v2/auth";
    ctx.responseHeader().set("Www-Authenticate",
                             "Bearer realm=\"" + realm + "\",service=\"quillmere\"");
    http::JsonObject body;
    body.set("message", "UNAUTHORIZED");
    co_await ctx.json(401, body);
}

}  // namespace quillmere::auth
