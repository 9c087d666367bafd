#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <string>

#include "http/request.hpp"
#include "result.hpp"

namespace quillmere::http {

// Turns a parsed request head into a Request. Failures carry the reason that
// follows "400 Bad Request" in the reply ("" for a plain 400).
Result<Request> readRequestHead(const boost::beast::http::request_header<>& head, bool chunked,
                                bool hasBody);

}  // namespace quillmere::http
