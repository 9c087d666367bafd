#pragma once

#include <string>

#include "http/headers.hpp"

namespace quillmere::http {

// What the server hands to handlers about one incoming request.
struct Request {
    std::string method;
    std::string target;  // as on the request line
    int version = 11;    // 10 or 11
    std::string host;    // absolute-form target's host, else the Host header, as received
    std::string path;    // percent-decoded, no query
    std::string rawQuery;
    bool absoluteWithoutPath = false;  // "http://host" with no path at all
    bool asterisk = false;             // the "*" target
    Headers headers;                   // without Host and Transfer-Encoding
    bool hasBody = false;              // chunked, or a Content-Length above zero
    bool keepAlive = true;
    bool expectContinue = false;
};

}  // namespace quillmere::http
