/*
 * Relays a client request to an upstream and streams the answer back. forwardRequest builds the
 * target URL, forwardAuthenticatedRequest copies the method, headers and body into an upstream
 * request, and copyResponse writes headers and status, then pumps the body in 32 KiB chunks. A
 * failure before any answer becomes a 500 carrying the error text.
 */
#include "proxy/forward.hpp"

#include <array>

namespace quillmere::proxy {

namespace asio = boost::asio;

asio::awaitable<void> forwardRequest(http::Context& ctx, std::string_view upstream) {
    std::string target = std::string(upstream) + ctx.request().path;
    // The query is appended only when non-empty, so no bare '?' is sent.
    if (!ctx.request().rawQuery.empty()) target += "?" + ctx.request().rawQuery;

    auto response = co_await forwardAuthenticatedRequest(target, ctx);
    if (!response) {
        co_await errorReply(ctx, response.error());
        co_return;
    }
    co_await copyResponse(ctx, *response);
}

asio::awaitable<Result<upstream::Response>> forwardAuthenticatedRequest(std::string_view target,
                                                                        http::Context& ctx) {
    upstream::OutgoingRequest outgoing{ctx.request().method, std::string(target), {}, {}};
    for (const auto& [name, values] : ctx.request().headers) {
        for (const auto& value : values) outgoing.headers.add(name, value);
    }
    if (ctx.request().hasBody) {
        // The body is not buffered; the upstream client pulls client bytes through this reader
        // while it uploads.
        outgoing.body = [body = ctx.body()](asio::mutable_buffer buffer) {
            return body.readSome(buffer);
        };
    }
    co_return co_await upstream::send(std::move(outgoing));
}

asio::awaitable<void> copyResponse(http::Context& ctx, upstream::Response& response) {
    for (const auto& [name, values] : response.headers) {
        for (const auto& value : values) ctx.responseHeader().add(name, value);
    }
    ctx.setStatus(response.status);
    std::array<char, 32 * 1024> chunk;
    for (;;) {
        auto n = co_await response.body.readSome(asio::buffer(chunk));
        if (!n) {
            // Ending the reply in the ordinary way would present a cut-off
            // body as complete; close the connection instead.
            ctx.abortResponse();
            co_return;
        }
        // A 0-byte read marks the end of the upstream body, so the reply finishes normally.
        if (*n == 0) co_return;
        bool written = co_await ctx.write(std::string_view(chunk.data(), *n));
        // A failed write means the client takes no more, so the rest of the upstream body is left
        // unread.
        if (!written) co_return;
    }
}

asio::awaitable<void> errorReply(http::Context& ctx, std::string_view error) {
    co_await ctx.string(500, error);
}

}  // namespace quillmere::proxy
