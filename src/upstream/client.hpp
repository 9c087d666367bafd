#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "http/headers.hpp"
#include "result.hpp"
#include "upstream/transfer.hpp"

namespace quillmere::upstream {

class GzipDecoder;

// An answer's body, read once; closing it (or dropping it) ends the exchange.
class ResponseBody {
  public:
    ResponseBody(std::shared_ptr<Transfer> transfer, bool gunzip);
    ResponseBody(ResponseBody&&) noexcept;
    ResponseBody& operator=(ResponseBody&&) noexcept;
    ~ResponseBody();

    // Up to buffer-size bytes; 0 at the end of the body.
    boost::asio::awaitable<Result<std::size_t>> readSome(boost::asio::mutable_buffer buffer);
    void close();

  private:
    std::shared_ptr<Transfer> transfer_;
    std::unique_ptr<GzipDecoder> gzip_;
    std::string compressed_;
};

struct Response {
    int status = 0;
    http::Headers headers;
    ResponseBody body;
};

struct OutgoingRequest {
    std::string method;
    std::string url;
    http::Headers headers;
    BodySource body;  // empty: the request has no body
};

// Sends the request and hands back the first answer, redirects included.
// Errors read `<Method> "<url>": <cause>`, or `parse "<url>": <reason>`.
boost::asio::awaitable<Result<Response>> send(OutgoingRequest request);

// Sends a bodiless request and follows redirects: at most 10 requests,
// Authorization dropped for good once the chain leaves the first host's
// domain, Referer added unless going from https to http.
boost::asio::awaitable<Result<Response>> sendFollowingRedirects(OutgoingRequest request);

}  // namespace quillmere::upstream
