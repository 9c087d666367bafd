#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

namespace quillmere::url {

// A parsed URL with the field meanings and round-trip rules of the usual
// "scheme://user:password@host/path?query#fragment" model. `path` is decoded;
// `rawPath` keeps the client's encoding when it differs from the default one.
struct Url {
    std::string scheme;
    std::string opaque;
    std::string username;
    std::string password;
    bool hasUser = false;
    bool hasPassword = false;
    std::string host;  // host[:port], brackets kept for IPv6 literals
    std::string path;
    std::string rawPath;
    std::string rawQuery;
    std::string fragment;
    bool forceQuery = false;
    // The fragment's own encoding, kept like rawPath when it differs from the
    // default one.
    std::string rawFragment;
    // Set for "scheme:/path": the text had no "//" and gets none back.
    bool omitHost = false;

    // Text form; `string()` of a parsed text gives back an equivalent text.
    std::string string() const;
    // Like string() with a set password replaced by "***" (the user name is
    // then shown decoded, as HTTP client error texts show it).
    std::string redacted() const;
    // The path as it goes on the wire: rawPath when it is a valid encoding of
    // path, else path escaped anew.
    std::string escapedPath() const;
    // Request target for the wire: escaped path (or "/" when empty), then
    // "?" and rawQuery when there is one.
    std::string requestUri() const;
    std::string hostname() const;  // host without port and brackets
    std::string port() const;      // port digits, or empty
};

// Parses an absolute URL or a reference. Errors read
// `parse "<text>": <reason>` with the text quoted as by quote().
Result<Url> parse(std::string_view text);

// Parses a request target as received on the request line (origin or
// absolute form, or "*"); same error form as parse().
Result<Url> parseRequestUri(std::string_view text);

// Resolves `reference` against `base` (RFC 3986 section 5.2, dot segments removed).
Url resolveReference(const Url& base, const Url& reference);

}  // namespace quillmere::url
