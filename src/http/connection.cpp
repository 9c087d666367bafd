/*
 * Serialises writes on one client socket. A coroutine that finds a write in progress waits on
 * writeDone_ and then checks again, so bytes from different senders never interleave. Once the
 * connection is closed, every later send returns false without writing.
 */
#include "http/connection.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quillmere::http {

namespace asio = boost::asio;

Connection::Connection(asio::ip::tcp::socket s)
    : socket(std::move(s)), writeDone_(socket.get_executor()) {}

asio::awaitable<bool> Connection::send(std::string bytes) {
    // Only the first of the three buffers is filled, and the other two stay empty. `bytes` lives
    // in this frame until the inner send completes.
    std::array<asio::const_buffer, 3> pieces{asio::buffer(bytes)};
    co_return co_await send(pieces);
}

asio::awaitable<bool> Connection::send(std::array<asio::const_buffer, 3> pieces) {
    while (writing_) co_await writeDone_.wait();
    if (closed) co_return false;
    writing_ = true;
    boost::system::error_code ec;
    co_await asio::async_write(socket, pieces, asio::redirect_error(asio::use_awaitable, ec));
    writing_ = false;
    writeDone_.notify();
    co_return !ec;
}

void Connection::close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    // closed is set before the socket calls, so a second close returns at once. Errors from
    // shutdown and close are discarded.
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace quillmere::http
