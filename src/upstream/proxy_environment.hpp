#pragma once

#include <string>

#include "url/url.hpp"

namespace quillmere::upstream {

// The proxy for an upstream URL from HTTPS_PROXY / HTTP_PROXY (either case,
// upper first), read once; empty for a direct connection. localhost and
// loopback addresses are always reached directly.
std::string proxyFor(const url::Url& target);

// NO_PROXY (or no_proxy), read once.
const std::string& noProxyList();

}  // namespace quillmere::upstream
