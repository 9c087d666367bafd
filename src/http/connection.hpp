#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "async_signal.hpp"

namespace quillmere::http {

// One client connection. Shared between the serving coroutine and any
// upstream upload still reading the request body, so that whichever finishes
// last releases it.
class Connection {
  public:
    using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

    explicit Connection(boost::asio::ip::tcp::socket socket);

    // Writes bytes in order with every other write of this connection.
    boost::asio::awaitable<bool> send(std::string bytes);
    // The same for pieces that the caller keeps alive until it returns.
    boost::asio::awaitable<bool> send(std::array<boost::asio::const_buffer, 3> pieces);
    void close();

    boost::asio::ip::tcp::socket socket;
    boost::beast::flat_buffer buffer;
    std::optional<Parser> parser;
    std::uint64_t generation = 0;  // which request the parser belongs to
    bool readInFlight = false;
    bool expectContinue = false;
    bool continueSent = false;
    bool responseStarted = false;
    bool closed = false;

  private:
    bool writing_ = false;
    AsyncSignal writeDone_;
};

}  // namespace quillmere::http
