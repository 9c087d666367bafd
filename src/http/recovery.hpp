#pragma once

#include <string>
#include <string_view>

#include "http/request.hpp"

namespace quillmere::http {

// Writes the report of a fault that escaped a request's handling to
// standard error. A failed write to a client that already left gets the
// request head instead of a trace, with credentials masked.
void reportFault(std::string_view description, const Request& request);

// True when the fault is only a write to a connection the client closed.
bool isBrokenConnection(std::string_view description);

}  // namespace quillmere::http
