#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

namespace quillmere::url {

// Decodes %XX escapes in a path; a "+" stays a "+". Error on a "%" that does
// not begin two hex digits: `invalid URL escape "%zz"`.
Result<std::string> unescapePath(std::string_view text);

// Decodes %XX escapes in a query component; "+" becomes a space.
Result<std::string> unescapeQueryComponent(std::string_view text);

// Escapes for a query name or value: letters, digits and "-_.~" stay, a space
// becomes "+", every other byte "%XX" with upper-case hex.
std::string escapeQueryComponent(std::string_view text);

// Double-quoted text with backslash escapes for quotes, backslashes and
// characters that cannot be printed (the "%q" form of error texts).
std::string quote(std::string_view text);

namespace detail {

// Each part of a URL leaves a different set of bytes unescaped; the URL code
// needs every one of them, the public helpers above only a few.
enum class Encoding { path, pathSegment, host, zone, userPassword, queryComponent, fragment };

bool shouldEscape(unsigned char c, Encoding mode);
std::string escape(std::string_view text, Encoding mode);
// Fails with `invalid URL escape "%zz"`, or for host modes also with
// `invalid character "x" in host name`.
Result<std::string> unescape(std::string_view text, Encoding mode);

}  // namespace detail

}  // namespace quillmere::url
