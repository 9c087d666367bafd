#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace quillmere::http {

// Turns a handler's status, headers and body writes into HTTP/1.x bytes,
// completing the reply the way every reply of the server is completed: Date,
// a sniffed Content-Type, Content-Length when the whole body fits the
// 2048-byte buffer, chunking otherwise, no body for HEAD. Knows no sockets,
// so it can be driven and fuzzed on its own.
class ResponseEncoder {
  public:
    static constexpr std::size_t kBufferSize = 2048;

    ResponseEncoder(bool headRequest, int version, bool keepAlive);

    Headers& header() { return header_; }
    // Ignored when code <= 0 or once the head has gone out.
    void setStatus(int code);
    int status() const { return status_; }
    bool headSent() const { return headSent_; }

    // What one write puts on the wire, in order: `bytes` (the head, bytes
    // held back before it, a chunk-size line), then `body`, a view of the
    // caller's data that is sent as it is, then `trailer`.
    struct Wire {
        std::string bytes;
        std::string_view body;
        std::string_view trailer;
    };

    // Fills `wire` with what goes out for `data` now. Returns false when
    // bytes past a declared Content-Length were dropped.
    bool write(std::string_view data, Wire& wire);
    // The handler is done: flush what is buffered and end the body.
    void finish(std::string& out);
    // Ends the reply without completing its framing: what is buffered goes
    // out, the closing chunk does not, and the connection must close.
    void abort(std::string& out);

    // The connection must be closed once this reply is out.
    bool closeAfter() const { return closeAfter_; }
    void requireClose() { forceClose_ = true; }

  private:
    void writeHead(std::string_view firstBytes, bool handlerDone, std::string& out);
    // Counts `data` as written and frames it: a chunk-size line goes to
    // `prefix`; returns the part of `data` that goes out (cut at a declared
    // length) and sets `trailer` to what follows it.
    std::string_view frame(std::string_view data, std::string& prefix, std::string_view& trailer);
    // Frames `data` and copies it, framed, to `out`.
    void appendBody(std::string_view data, std::string& out);

    bool headRequest_;
    int version_;
    bool keepAlive_;
    Headers header_;
    int status_ = 0;
    bool headSent_ = false;
    bool chunked_ = false;
    bool bodyAllowed_ = true;
    bool forceClose_ = false;
    bool closeAfter_ = false;
    bool finished_ = false;
    std::optional<std::uint64_t> contentLength_;
    std::uint64_t written_ = 0;
    std::string buffer_;
};

// "Mon, 02 Jan 2006 15:04:05 GMT" for now.
std::string httpDate();

// Reason phrase for a status code, empty when unknown.
std::string_view statusText(int code);

}  // namespace quillmere::http
