/*
 * Handles requests routed to Docker Hub: a path of exactly five slash-separated elements is
 * answered with a 301 to the same path under /v2/library/, and anything else is forwarded
 * unchanged.
 */
#include "proxy/docker_hub.hpp"

#include <string>
#include <vector>

#include "config/routing_table.hpp"
#include "http/redirect_reply.hpp"
#include "proxy/forward.hpp"

namespace quillmere::proxy {

namespace {

std::vector<std::string_view> pathElements(std::string_view path) {
    std::vector<std::string_view> elements;
    for (;;) {
        auto slash = path.find('/');
        elements.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return elements;
        path.remove_prefix(slash + 1);
    }
}

}  // namespace

boost::asio::awaitable<void> handleDockerHubRequest(http::Context& ctx) {
    auto elements = pathElements(ctx.request().path);
    // The leading slash makes the first element empty: "/v2/alpine/manifests/latest" gives "",
    // "v2", "alpine", "manifests", "latest", and redirects to
    // "/v2/library/alpine/manifests/latest".
    if (elements.size() == 5) {
        std::string target = "/v2/library/" + std::string(elements[2]) + "/" +
                             std::string(elements[3]) + "/" + std::string(elements[4]);
        co_await http::redirect(ctx, 301, target);
        co_return;
    }
    co_await forwardRequest(ctx, config::kDockerHubUpstream);
}

}  // namespace quillmere::proxy
