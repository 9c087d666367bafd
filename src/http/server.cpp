/*
 * Runs the HTTP/1.x server. serve opens one listener and starts one single-threaded io_context per
 * hardware thread. acceptLoop runs on the first loop and hands accepted sockets round-robin to the
 * loops, where serveConnection reads request heads one at a time. Each head becomes a Request and
 * a Context. route answers some requests itself and passes the rest to the handler. A connection
 * is reused only when the reply allows it and any unread body can be drained.
 */
#include "http/server.hpp"

#include <netdb.h>
#include <sys/resource.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "http/connection.hpp"
#include "http/recovery.hpp"
#include "http/redirect_reply.hpp"
#include "http/request_head.hpp"

namespace quillmere::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

// Heads larger than 1 MiB plus 4096 bytes end in a 431 reply.
constexpr std::size_t kMaxHeaderBytes = (1 << 20) + 4096;
// An unread request body is drained for reuse only up to roughly this size; a longer one closes
// the connection instead.
constexpr std::size_t kMaxDiscardedBody = 256 * 1024;
constexpr std::size_t kHeadBufferSize = 4096;
constexpr std::array<std::string_view, 9> kRoutedMethods = {
    "GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"};

bool isRoutedMethod(std::string_view method) {
    return std::find(kRoutedMethods.begin(), kRoutedMethods.end(), method) != kRoutedMethods.end();
}

asio::awaitable<void> runHandler(Context& ctx, const Handler& handler) {
    std::string fault;
    try {
        co_await handler(ctx);
    } catch (const std::exception& e) {
        fault = e.what();
    } catch (...) {
        fault = "unknown fault";
    }
    // A handler exception is reported. If the connection is broken, or the status has already gone
    // out, the reply can only be cut short; if nothing was sent yet, it still becomes a 500.
    if (fault.empty()) co_return;
    reportFault(fault, ctx.request());
    if (isBrokenConnection(fault)) {
        ctx.abortResponse();
    } else if (!ctx.statusSent()) {
        ctx.setStatus(500);
    } else {
        ctx.abortResponse();
    }
}

asio::awaitable<void> route(Context& ctx, const Handler& handler) {
    const auto& request = ctx.request();
    // "OPTIONS *" is answered here with an empty 200, without calling the handler.
    if (request.asterisk && request.method == "OPTIONS") {
        ctx.responseHeader().set("Content-Length", "0");
        ctx.setStatus(200);
        co_return;
    }
    bool hasPath = request.path.starts_with("/");
    // Unlisted methods get a plain 404, as do targets that neither start with / nor are bare
    // authorities, such as a CONNECT authority or "*" with another method.
    if (!isRoutedMethod(request.method) || (!hasPath && !request.absoluteWithoutPath)) {
        ctx.responseHeader().set("Content-Type", "text/plain");
        ctx.setStatus(404);
        constexpr std::string_view kNotFound = "404 page not found";
        co_await ctx.write(kNotFound);
        co_return;
    }
    if (request.absoluteWithoutPath) {
        // "http://host?q" names the root of its host: send the client there.
        const auto& target = request.target;
        auto query = target.find('?');
        std::string root = target.substr(0, query) + "/";
        if (query != std::string::npos) root += target.substr(query);
        co_await redirect(ctx, request.method == "GET" ? 301 : 307, root);
        co_return;
    }
    co_await runHandler(ctx, handler);
}

asio::awaitable<void> lingerAndClose(std::shared_ptr<Connection> connection) {
    // Closing with unread input makes the kernel send a reset that can destroy
    // the reply's last bytes before the client reads them; half-close first.
    boost::system::error_code ec;
    connection->socket.shutdown(tcp::socket::shutdown_send, ec);
    // Half a second gives the client time to read the reply before the close; errors from the
    // shutdown and the wait are ignored.
    asio::steady_timer timer(connection->socket.get_executor(), std::chrono::milliseconds(500));
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    connection->close();
}

asio::awaitable<bool> discardBody(Context& ctx) {
    std::array<char, 16384> scratch;
    std::size_t total = 0;
    // Reads in 16 KiB steps. The limit is checked before each read, so up to one step past it can
    // be consumed before giving up.
    while (total <= kMaxDiscardedBody) {
        auto n = co_await ctx.body().readSome(asio::buffer(scratch));
        // An empty result ends the drain as a failure; a zero-byte read means the body was fully
        // consumed.
        if (!n) co_return false;
        if (*n == 0) co_return true;
        total += *n;
    }
    co_return false;
}

asio::awaitable<void> rejectRequest(Connection& connection, std::string_view status,
                                    std::string_view detail) {
    std::string body(status);
    if (!detail.empty()) body.append(": ").append(detail);
    // The reply has no Content-Length and says Connection: close, so its body ends with the
    // connection; each caller breaks out of the request loop after sending it.
    std::string reply = "HTTP/1.1 " + std::string(status) +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                        body;
    co_await connection.send(std::move(reply));
}

asio::awaitable<void> serveConnection(std::shared_ptr<Connection> connection,
                                      const Handler& handler) {
    for (;;) {
        // A body read leaves the buffer a step wide; an idle connection keeps
        // only what a request head needs.
        if (connection->buffer.capacity() > kHeadBufferSize) connection->buffer.shrink_to_fit();
        // Each request gets a fresh parser, but the buffer carries over, so bytes pipelined after
        // the previous request are parsed here.
        auto& parser = connection->parser.emplace();
        parser.header_limit(kMaxHeaderBytes);
        // The parser itself has no body limit; discardBody bounds only the part the handler left
        // unread.
        parser.body_limit(boost::none);
        boost::system::error_code ec;
        co_await bhttp::async_read_header(connection->socket, connection->buffer, parser,
                                          asio::redirect_error(asio::use_awaitable, ec));
        if (ec == bhttp::error::header_limit) {
            co_await rejectRequest(*connection, "431 Request Header Fields Too Large", "");
            break;
        }
        if (ec) {
            // A client that closes or resets between requests or mid-head is dropped without a
            // reply; any other read error gets a 400.
            if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                ec != asio::error::connection_reset && ec != bhttp::error::partial_message) {
                co_await rejectRequest(*connection, "400 Bad Request", "");
            }
            break;
        }
        // A body is present when it is chunked or has a Content-Length above zero; a zero length
        // counts as no body.
        bool hasBody =
            parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
        auto request = readRequestHead(parser.get().base(), parser.chunked(), hasBody);
        if (!request) {
            co_await rejectRequest(*connection, "400 Bad Request", request.error());
            break;
        }
        // An HTTP/1.1 Expect with any value other than 100-continue is refused with 417, and the
        // connection ends.
        if (!request->expectContinue && request->version >= 11 &&
            !request->headers.get("Expect").empty() &&
            !hasToken(request->headers.get("Expect"), "100-continue")) {
            std::string reply =
                "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            co_await connection->send(std::move(reply));
            break;
        }
        // Each request gets a new generation, which the Context carries, and the 100-continue
        // bookkeeping is reset for it.
        ++connection->generation;
        connection->expectContinue = request->expectContinue;
        connection->continueSent = false;
        connection->responseStarted = false;

        Context ctx(connection, std::move(*request), connection->generation);
        co_await route(ctx, handler);
        co_await ctx.finish();
        if (ctx.closeAfter() || connection->closed) break;
        // Body bytes the handler left unread must be consumed before the next head can be parsed.
        // No drain is tried while a read is still pending, or while the client is still waiting
        // for a 100 Continue it never got and may never send the body.
        if (!parser.is_done()) {
            bool unanswered = connection->expectContinue && !connection->continueSent;
            if (connection->readInFlight || unanswered) break;
            bool discarded = co_await discardBody(ctx);
            if (!discarded) break;
        }
    }
    ++connection->generation;  // no later read may touch this connection's parser
    co_await lingerAndClose(connection);
}

// System reasons read the way the listener's own texts do: "bind: address already in use".
std::string systemReason(const boost::system::error_code& ec) {
    std::string text = ec.message();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string listenError(const std::string& port, const std::string& reason) {
    return "listen tcp :" + port + ": " + reason;
}

// Resolves the port text the way a listener address ":" + port is read.
std::optional<unsigned short> resolvePort(const std::string& port, std::string& error) {
    // An empty port gives 0, which leaves the choice of port to the system at bind.
    if (port.empty()) return 0;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec == std::errc() && end == port.data() + port.size()) {
        // Digits only: "8080" gives 8080, "70000" fails as invalid, and text such as "http" falls
        // through to the services database.
        if (value > 65535) {
            error = "listen tcp: address " + port + ": invalid port";
            return std::nullopt;
        }
        return static_cast<unsigned short>(value);
    }
    if (servent* entry = getservbyname(port.c_str(), "tcp")) {
        // s_port is stored in network byte order, hence ntohs.
        return ntohs(static_cast<unsigned short>(entry->s_port));
    }
    error = "listen tcp: lookup tcp/" + port + ": unknown port";
    return std::nullopt;
}

std::optional<tcp::acceptor> openListener(asio::io_context& io, const std::string& port,
                                          std::string& error) {
    auto number = resolvePort(port, error);
    if (!number) return std::nullopt;
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    // An IPv6 wildcard socket with v6_only off accepts IPv4 clients too; if no IPv6 socket can be
    // opened, an IPv4 wildcard is used instead.
    tcp::endpoint endpoint(asio::ip::address_v6::any(), *number);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
        endpoint = tcp::endpoint(asio::ip::address_v4::any(), *number);
        acceptor.open(endpoint.protocol(), ec);
        if (ec) {
            error = listenError(port, "socket: " + systemReason(ec));
            return std::nullopt;
        }
    } else {
        acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Errors read like "listen tcp :8080: bind: address already in use".
    if (acceptor.bind(endpoint, ec); ec) {
        error = listenError(port, "bind: " + systemReason(ec));
        return std::nullopt;
    }
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
        error = listenError(port, "listen: " + systemReason(ec));
        return std::nullopt;
    }
    return acceptor;
}

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
    // These errors concern one aborted connection or a passing resource shortage, so the loop
    // retries; any other error ends the listener.
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec.value() == ENFILE || ec.value() == EPROTO;
}

asio::awaitable<std::string> acceptLoop(tcp::acceptor& acceptor,
                                        std::vector<std::unique_ptr<asio::io_context>>& loops,
                                        const Handler& handler) {
    std::size_t next = 0;
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
        // Connections go round-robin: with 4 loops, accepts land on loops 0, 1, 2, 3, 0 and so on.
        auto& loop = *loops[next];
        next = (next + 1) % loops.size();
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(
            loop.get_executor(), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (!isTemporaryAcceptError(ec)) {
                co_return "accept tcp " + acceptor.local_endpoint(ec).address().to_string() + ": " +
                    systemReason(ec);
            }
            // Out of descriptors or memory for now: wait and try again.
            backoff = std::min(std::chrono::milliseconds(1000),
                               backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2);
            // The delay starts at 5 ms and doubles with each consecutive failure, capped at 1 s:
            // 5, 10, 20, through 640, then 1000. A successful accept resets it.
            asio::steady_timer timer(acceptor.get_executor(), backoff);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        socket.set_option(tcp::no_delay(true), ec);
        auto connection = std::make_shared<Connection>(std::move(socket));
        // The socket was accepted onto loop's executor, so the connection's coroutine runs on that
        // loop's thread.
        asio::co_spawn(loop, serveConnection(std::move(connection), handler), asio::detached);
    }
}

void raiseOpenFileLimit() {
    rlimit limit{};
    // Raises the soft descriptor limit to the hard one so more connections fit; failures are
    // ignored.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

std::string serve(const std::string& port, Handler handler,
                  std::function<void(asio::io_context&)> onLoopStart) {
    raiseOpenFileLimit();
    // hardware_concurrency may report 0, so at least one loop runs.
    unsigned count = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> loops;
    // Each io_context gets a concurrency hint of 1, because only its own thread runs it.
    for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<asio::io_context>(1));

    std::string error;
    auto acceptor = openListener(*loops[0], port, error);
    if (!acceptor) return error;

    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& loop : loops) {
        // Work guards keep each loop's run call from returning while the loop has nothing queued.
        guards.push_back(asio::make_work_guard(*loop));
        if (onLoopStart) asio::post(*loop, [&onLoopStart, &io = *loop] { onLoopStart(io); });
    }
    asio::co_spawn(*loops[0], acceptLoop(*acceptor, loops, handler),
                   [&](std::exception_ptr, std::string failure) {
                       error = std::move(failure);
                       for (auto& loop : loops) loop->stop();
                   });
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < count; ++i) threads.emplace_back([&, i] { loops[i]->run(); });
    // Loop 0 runs on the calling thread, so serve blocks here until the loops are stopped.
    loops[0]->run();
    // Loops still running when loop 0 returns are stopped here so the joins below can finish.
    for (auto& loop : loops) loop->stop();
    for (auto& thread : threads) thread.join();
    return error;
}

}  // namespace quillmere::http
