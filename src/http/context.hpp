#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "http/json.hpp"
#include "http/request.hpp"
#include "http/response_encoder.hpp"
#include "result.hpp"

namespace quillmere::http {

class Connection;

// The body of the request being served, read once as it arrives. A handle:
// copies read the same stream, and a read after the request is over fails.
class RequestBody {
  public:
    RequestBody(std::shared_ptr<Connection> connection, std::uint64_t generation)
        : connection_(std::move(connection)), generation_(generation) {}

    // Reads some body bytes; 0 at the end of the body.
    boost::asio::awaitable<Result<std::size_t>> readSome(boost::asio::mutable_buffer buffer) const;

  private:
    std::shared_ptr<Connection> connection_;
    std::uint64_t generation_;
};

// One request and its reply, as handlers see them.
class Context {
  public:
    Context(std::shared_ptr<Connection> connection, Request request, std::uint64_t generation);

    const Request& request() const { return request_; }
    RequestBody body() const { return RequestBody(connection_, generation_); }

    Headers& responseHeader() { return encoder_.header(); }
    void setStatus(int code) { encoder_.setStatus(code); }
    bool statusSent() const { return encoder_.headSent(); }

    // Writes body bytes; the first write sends status and headers. False once
    // the client is gone (or bytes past a declared length were dropped).
    boost::asio::awaitable<bool> write(std::string_view data);
    // Completes the reply after the handler has returned.
    boost::asio::awaitable<void> finish();
    // Ends the reply where it stands; the connection closes without framing
    // the rest, so the client can tell the body is incomplete.
    void abortResponse() { aborted_ = true; }
    bool closeAfter() const { return encoder_.closeAfter() || clientGone_; }
    void requireClose() { encoder_.requireClose(); }

    // JSON reply: Content-Type set unless present, compact sorted body.
    boost::asio::awaitable<void> json(int status, const JsonObject& body);
    // Plain-text reply: Content-Type "text/plain; charset=utf-8" unless present.
    boost::asio::awaitable<void> string(int status, std::string_view text);

  private:
    boost::asio::awaitable<bool> send(const ResponseEncoder::Wire& wire);
    // A client that asked to be told before sending its body, and never was,
    // cannot keep its connection.
    void closeIfContinueUnanswered();

    std::shared_ptr<Connection> connection_;
    Request request_;
    std::uint64_t generation_;
    ResponseEncoder encoder_;
    bool clientGone_ = false;
    bool aborted_ = false;
};

}  // namespace quillmere::http
