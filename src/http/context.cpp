/*
 * Serves one request's reply and its body reads over a shared Connection. RequestBody and Context
 * both keep the generation they were made for. Each body read compares it with the connection's
 * current one, so a handle kept past its request fails instead of reading the next request.
 * Replies pass through ResponseEncoder, which turns status, headers and body bytes into a Wire.
 * Context::send writes that Wire and remembers when the client has gone.
 */
#include "http/context.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

#include "http/connection.hpp"

namespace quillmere::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {
// 32 KiB.
constexpr std::size_t kBodyStep = 32 * 1024;
}

asio::awaitable<Result<std::size_t>> RequestBody::readSome(asio::mutable_buffer buffer) const {
    auto& c = *connection_;
    if (c.closed || c.generation != generation_ || !c.parser) {
        co_return Result<std::size_t>::failure("http: invalid Read on closed Body");
    }
    // A second reader would race the first over the shared parser and buffer.
    if (c.readInFlight) co_return Result<std::size_t>::failure("http: concurrent Read on Body");
    // An empty buffer returns 0 without touching the socket, even though 0 also means end of body.
    if (buffer.size() == 0) co_return std::size_t{0};
    // A client that asked to be told before it sends its body hears it on the first read.
    if (c.expectContinue && !c.continueSent && !c.responseStarted) {
        // The flag is set before the await, so a failed send is not retried by a later read.
        c.continueSent = true;
        std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
        bool sent = co_await c.send(std::move(interim));
        if (!sent) {
            co_return Result<std::size_t>::failure("unexpected EOF");
        }
    }
    // Beast reads as much as the buffer has room for: give a body room for
    // a whole step, where a request head needs only a little.
    c.buffer.reserve(kBodyStep);
    while (!c.parser->is_done()) {
        auto& body = c.parser->get().body();
        // buffer_body writes decoded body bytes straight into the caller's buffer, and body.size
        // counts down the room left. With 4096 bytes of room and 1000 left after the read, n is
        // 3096.
        body.data = buffer.data();
        body.size = buffer.size();
        body.more = true;
        boost::system::error_code ec;
        // The flag is held across the await so that the check above sees this read.
        c.readInFlight = true;
        co_await bhttp::async_read_some(c.socket, c.buffer, *c.parser,
                                        asio::redirect_error(asio::use_awaitable, ec));
        c.readInFlight = false;
        // While this read waited, the connection may have been closed or passed on to a later
        // request.
        if (c.closed || c.generation != generation_) {
            co_return Result<std::size_t>::failure("http: invalid Read on closed Body");
        }
        std::size_t n = buffer.size() - c.parser->get().body().size;
        // need_buffer only says the caller's buffer is full, which is the normal stop for a read.
        if (ec && ec != bhttp::error::need_buffer) {
            co_return Result<std::size_t>::failure("unexpected EOF");
        }
        // A read that consumed only head or chunk framing gives n of 0, and the loop reads again.
        if (n > 0) co_return n;
    }
    co_return std::size_t{0};
}

Context::Context(std::shared_ptr<Connection> connection, Request request, std::uint64_t generation)
    : connection_(std::move(connection)),
      request_(std::move(request)),
      generation_(generation),
      encoder_(request_.method == "HEAD", request_.version, request_.keepAlive) {}

asio::awaitable<bool> Context::send(const ResponseEncoder::Wire& wire) {
    // An empty wire touches nothing and leaves responseStarted unset.
    if (wire.bytes.empty() && wire.body.empty()) co_return !clientGone_;
    if (clientGone_) co_return false;
    // Once this is set, readSome no longer sends 100 Continue.
    connection_->responseStarted = true;
    std::array<asio::const_buffer, 3> pieces{asio::buffer(wire.bytes), asio::buffer(wire.body),
                                             asio::buffer(wire.trailer)};
    bool sent = co_await connection_->send(pieces);
    if (!sent) clientGone_ = true;
    co_return !clientGone_;
}

void Context::closeIfContinueUnanswered() {
    const auto& c = *connection_;
    // The check runs before each write and before finish. It fires while no head has gone out, a
    // continue was expected but not sent, and the body is still unread.
    if (!encoder_.headSent() && c.expectContinue && !c.continueSent && c.parser &&
        !c.parser->is_done()) {
        encoder_.requireClose();
    }
}

asio::awaitable<bool> Context::write(std::string_view data) {
    if (aborted_) co_return false;
    closeIfContinueUnanswered();
    ResponseEncoder::Wire wire;
    bool accepted = encoder_.write(data, wire);
    bool sent = co_await send(wire);
    // The result is false when the encoder dropped bytes or when the client is gone.
    co_return accepted&& sent;
}

asio::awaitable<void> Context::finish() {
    closeIfContinueUnanswered();
    ResponseEncoder::Wire wire;
    // An aborted reply ends the message through encoder_.abort in place of the normal finish.
    if (aborted_) {
        encoder_.abort(wire.bytes);
    } else {
        encoder_.finish(wire.bytes);
    }
    co_await send(wire);
}

asio::awaitable<void> Context::json(int status, const JsonObject& body) {
    // The status is set before the write, because the first write sends the head.
    if (!responseHeader().has("Content-Type")) {
        responseHeader().set("Content-Type", "application/json; charset=utf-8");
    }
    setStatus(status);
    std::string text = toJson(body);
    co_await write(text);
}

asio::awaitable<void> Context::string(int status, std::string_view text) {
    if (!responseHeader().has("Content-Type")) {
        responseHeader().set("Content-Type", "text/plain; charset=utf-8");
    }
    setStatus(status);
    co_await write(text);
}

}  // namespace quillmere::http
