#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace quillmere::http {

// The target as it goes into Location and the link: a path-only target is
// cleaned lexically (trailing "/" and any "?..." part kept); a target that
// does not parse, or names a scheme or host, stays as it is.
std::string normalizeRedirectTarget(std::string_view target, std::string_view requestPath);

// A redirect reply: Location (bytes >= 0x80 hex-escaped), an HTML
// Content-Type for GET and HEAD, and a short HTML link as the GET body.
boost::asio::awaitable<void> redirect(Context& ctx, int status, std::string_view target);

}  // namespace quillmere::http
