#include "url/url.hpp"

#include <optional>
#include <string>
#include <utility>

#include "url/percent.hpp"

namespace quillmere::url {

namespace {

using detail::Encoding;

// Reasons are plain texts; the caller wraps them into the `parse "..."` form.
using Reason = std::optional<std::string>;

bool containsControlByte(std::string_view text) {
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return true;
    }
    return false;
}

bool oneOf(char c, std::string_view set) {
    return c != 0 && set.find(c) != std::string_view::npos;
}

bool isLetter(char c) {
    return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z');
}

bool isDigit(char c) {
    return '0' <= c && c <= '9';
}

std::string toLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if ('A' <= c && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Splits "scheme:rest". A text that does not begin with a well-formed scheme
// has none and is all rest; only a leading ":" is an error.
Reason splitScheme(std::string_view text, std::string_view& scheme, std::string_view& rest) {
    scheme = {};
    rest = text;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (isLetter(c)) continue;
        if (isDigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0) return std::nullopt;
            continue;
        }
        if (c == ':') {
            if (i == 0) return "missing protocol scheme";
            scheme = text.substr(0, i);
            rest = text.substr(i + 1);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

bool validOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port.front() != ':') return false;
    for (char c : port.substr(1)) {
        if (!isDigit(c)) return false;
    }
    return true;
}

bool validUserinfo(std::string_view text) {
    for (char c : text) {
        if (!isLetter(c) && !isDigit(c) && !oneOf(c, "-._:~!$&'()*+,;=%@")) return false;
    }
    return true;
}

// Checks host[:port] and decodes the escapes that a host may carry (non-ASCII
// bytes, and anything in the zone of an IPv6 literal).
Reason parseHost(std::string_view host, std::string& out) {
    // Brackets enclose a whole IPv6 literal; one anywhere else would let two
    // readers disagree about where the host ends.
    const auto open = host.rfind('[');
    if (open != std::string_view::npos && open > 0) return "invalid IP-literal";
    if (open == 0) {
        const auto close = host.rfind(']');
        if (close == std::string_view::npos) return "missing ']' in host";
        const std::string_view colonPort = host.substr(close + 1);
        if (!validOptionalPort(colonPort)) {
            return "invalid port " + quote(colonPort) + " after host";
        }
        // "%25" begins the zone, which has escaping rules of its own.
        const auto zone = host.substr(0, close).find("%25");
        if (zone != std::string_view::npos) {
            auto before = detail::unescape(host.substr(0, zone), Encoding::host);
            if (!before) return before.error();
            auto zoneText = detail::unescape(host.substr(zone, close - zone), Encoding::zone);
            if (!zoneText) return zoneText.error();
            auto after = detail::unescape(host.substr(close), Encoding::host);
            if (!after) return after.error();
            out = *before + *zoneText + *after;
            return std::nullopt;
        }
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        const std::string_view colonPort = host.substr(colon);
        if (!validOptionalPort(colonPort)) {
            return "invalid port " + quote(colonPort) + " after host";
        }
    }
    auto decoded = detail::unescape(host, Encoding::host);
    if (!decoded) return decoded.error();
    out = std::move(*decoded);
    return std::nullopt;
}

Reason parseAuthority(std::string_view authority, Url& url) {
    // The last "@" ends the user information: a password may hold "@".
    const auto at = authority.rfind('@');
    const std::string_view hostText =
        at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (auto reason = parseHost(hostText, url.host)) return reason;
    if (at == std::string_view::npos) return std::nullopt;

    const std::string_view userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) return "net/url: invalid userinfo";
    std::string_view user = userinfo;
    std::string_view password;
    const auto colon = userinfo.find(':');
    if (colon != std::string_view::npos) {
        user = userinfo.substr(0, colon);
        password = userinfo.substr(colon + 1);
    }
    auto username = detail::unescape(user, Encoding::userPassword);
    if (!username) return username.error();
    url.username = std::move(*username);
    url.hasUser = true;
    if (colon != std::string_view::npos) {
        auto decoded = detail::unescape(password, Encoding::userPassword);
        if (!decoded) return decoded.error();
        url.password = std::move(*decoded);
        url.hasPassword = true;
    }
    return std::nullopt;
}

// rawPath is set only when the text's encoding differs from the default one,
// so that nothing comes to depend on it where the default would do.
Reason setPath(Url& url, std::string_view escaped) {
    auto decoded = detail::unescape(escaped, Encoding::path);
    if (!decoded) return decoded.error();
    url.path = std::move(*decoded);
    if (detail::escape(url.path, Encoding::path) == escaped) {
        url.rawPath.clear();
    } else {
        url.rawPath = escaped;
    }
    return std::nullopt;
}

Reason setFragment(Url& url, std::string_view escaped) {
    auto decoded = detail::unescape(escaped, Encoding::fragment);
    if (!decoded) return decoded.error();
    url.fragment = std::move(*decoded);
    if (detail::escape(url.fragment, Encoding::fragment) == escaped) {
        url.rawFragment.clear();
    } else {
        url.rawFragment = escaped;
    }
    return std::nullopt;
}

// Whether `text` may stand as the encoding of a path or fragment: only bytes
// allowed there unescaped, and "%" escapes.
bool validEncoded(std::string_view text, Encoding mode) {
    for (char c : text) {
        // Sub-delimiters, ":", "@" and "%"; brackets are not allowed by
        // RFC 3986 but browsers leave them alone.
        if (oneOf(c, "!$&'()*+,;=:@[]%")) continue;
        if (detail::shouldEscape(static_cast<unsigned char>(c), mode)) return false;
    }
    return true;
}

std::string escapedFragment(const Url& url) {
    if (!url.rawFragment.empty() && validEncoded(url.rawFragment, Encoding::fragment)) {
        auto decoded = detail::unescape(url.rawFragment, Encoding::fragment);
        if (decoded && *decoded == url.fragment) return url.rawFragment;
    }
    return detail::escape(url.fragment, Encoding::fragment);
}

std::string userinfoString(const Url& url) {
    std::string out = detail::escape(url.username, Encoding::userPassword);
    if (url.hasPassword) {
        out += ':';
        out += detail::escape(url.password, Encoding::userPassword);
    }
    return out;
}

Reason parseReference(std::string_view text, bool viaRequest, Url& url) {
    if (containsControlByte(text)) return "net/url: invalid control character in URL";
    if (text.empty() && viaRequest) return "empty url";
    if (text == "*") {
        url.path = "*";
        return std::nullopt;
    }

    std::string_view scheme;
    std::string_view rest;
    if (auto reason = splitScheme(text, scheme, rest)) return reason;
    url.scheme = toLower(scheme);

    // A lone "?" at the very end asks for an empty query to be kept.
    if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
        url.forceQuery = true;
        rest.remove_suffix(1);
    } else if (const auto question = rest.find('?'); question != std::string_view::npos) {
        url.rawQuery = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }

    if (!rest.starts_with('/')) {
        if (!url.scheme.empty()) {
            // A rootless path after a scheme ("mailto:x") is opaque.
            url.opaque = rest;
            return std::nullopt;
        }
        if (viaRequest) return "invalid URI for request";
        // "cache_object:foo/bar" would otherwise pass as a relative path
        // while it was surely meant to have a scheme.
        const std::string_view segment = rest.substr(0, rest.find('/'));
        if (segment.find(':') != std::string_view::npos) {
            return "first path segment in URL cannot contain colon";
        }
    }

    if ((!url.scheme.empty() || (!viaRequest && !rest.starts_with("///"))) &&
        rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        if (auto reason = parseAuthority(authority, url)) return reason;
    } else if (!url.scheme.empty() && rest.starts_with('/')) {
        url.omitHost = true;
    }
    return setPath(url, rest);
}

Result<Url> parseFailure(std::string_view text, const std::string& reason) {
    return Result<Url>::failure("parse " + quote(text) + ": " + reason);
}

// Merges a reference path into a base path and removes dot segments; the
// result always begins with "/" unless it is empty.
std::string resolvePath(std::string_view base, std::string_view ref) {
    std::string full;
    if (ref.empty()) {
        full = base;
    } else if (ref.front() != '/') {
        const auto slash = base.rfind('/');
        full = slash == std::string_view::npos ? std::string()
                                               : std::string(base.substr(0, slash + 1));
        full += ref;
    } else {
        full = ref;
    }
    if (full.empty()) return {};

    std::string dst = "/";
    bool first = true;
    std::string_view remaining = full;
    std::string_view elem;
    bool found = true;
    while (found) {
        const auto slash = remaining.find('/');
        found = slash != std::string_view::npos;
        elem = remaining.substr(0, slash);
        remaining = found ? remaining.substr(slash + 1) : std::string_view();

        if (elem == ".") {
            first = false;
            continue;
        }
        if (elem == "..") {
            const std::string kept = dst.substr(1);
            const auto index = kept.rfind('/');
            dst = "/";
            if (index == std::string::npos) {
                first = true;
            } else {
                dst += kept.substr(0, index);
            }
        } else {
            if (!first) dst += '/';
            dst += elem;
            first = false;
        }
    }
    // A path that ended in a dot segment names a directory.
    if (elem == "." || elem == "..") dst += '/';
    if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
    return dst;
}

// An opaque URL has neither an authority nor a path.
void dropAuthorityAndPath(Url& url) {
    url.hasUser = url.hasPassword = false;
    url.username.clear();
    url.password.clear();
    url.host.clear();
    url.path.clear();
    url.rawPath.clear();
}

}  // namespace

std::string Url::escapedPath() const {
    if (!rawPath.empty() && validEncoded(rawPath, Encoding::path)) {
        auto decoded = detail::unescape(rawPath, Encoding::path);
        if (decoded && *decoded == path) return rawPath;
    }
    if (path == "*") return "*";
    return detail::escape(path, Encoding::path);
}

std::string Url::string() const {
    std::string out;
    if (!scheme.empty()) {
        out += scheme;
        out += ':';
    }
    if (!opaque.empty()) {
        out += opaque;
    } else {
        if (!scheme.empty() || !host.empty() || hasUser) {
            if (!(omitHost && host.empty() && !hasUser)) {
                if (!host.empty() || !path.empty() || hasUser) out += "//";
                if (hasUser) {
                    out += userinfoString(*this);
                    out += '@';
                }
                if (!host.empty()) out += detail::escape(host, Encoding::host);
            }
        }
        const std::string escaped = escapedPath();
        if (!escaped.empty() && escaped.front() != '/' && !host.empty()) out += '/';
        if (out.empty()) {
            // "a:b" as a first segment would read as a scheme; "./" keeps it a path.
            const std::string_view segment = std::string_view(escaped).substr(0, escaped.find('/'));
            if (segment.find(':') != std::string_view::npos) out += "./";
        }
        out += escaped;
    }
    if (forceQuery || !rawQuery.empty()) {
        out += '?';
        out += rawQuery;
    }
    if (!fragment.empty()) {
        out += '#';
        out += escapedFragment(*this);
    }
    return out;
}

std::string Url::redacted() const {
    std::string text = string();
    if (!hasPassword) return text;
    // Only the user information changes, and the name comes back decoded:
    // that is how the HTTP client's error texts have always shown a URL.
    const std::string shown = userinfoString(*this) + "@";
    if (const auto at = text.find(shown); at != std::string::npos) {
        text.replace(at, shown.size(), username + ":***@");
    }
    return text;
}

std::string Url::requestUri() const {
    std::string out = opaque;
    if (out.empty()) {
        out = escapedPath();
        if (out.empty()) out = "/";
    } else if (out.starts_with("//")) {
        out = scheme + ":" + out;
    }
    if (forceQuery || !rawQuery.empty()) {
        out += '?';
        out += rawQuery;
    }
    return out;
}

namespace {

std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort) {
    std::string_view host = hostPort;
    std::string_view port;
    const auto colon = host.rfind(':');
    if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return {host, port};
}

}  // namespace

std::string Url::hostname() const {
    return std::string(splitHostPort(host).first);
}

std::string Url::port() const {
    return std::string(splitHostPort(host).second);
}

Result<Url> parse(std::string_view text) {
    const auto hash = text.find('#');
    const std::string_view beforeFragment = text.substr(0, hash);
    Url url;
    if (auto reason = parseReference(beforeFragment, false, url)) {
        return parseFailure(beforeFragment, *reason);
    }
    if (hash == std::string_view::npos) return url;
    if (auto reason = setFragment(url, text.substr(hash + 1))) return parseFailure(text, *reason);
    return url;
}

Result<Url> parseRequestUri(std::string_view text) {
    Url url;
    if (auto reason = parseReference(text, true, url)) return parseFailure(text, *reason);
    return url;
}

Url resolveReference(const Url& base, const Url& reference) {
    Url url = reference;
    if (reference.scheme.empty()) url.scheme = base.scheme;
    if (!reference.scheme.empty() || !reference.host.empty() || reference.hasUser) {
        // An absolute URL or a network-path reference keeps its own authority;
        // its path only loses dot segments. The path is a valid encoding, so
        // setting it cannot fail.
        setPath(url, resolvePath(reference.escapedPath(), ""));
        return url;
    }
    if (!reference.opaque.empty()) {
        dropAuthorityAndPath(url);
        return url;
    }
    if (reference.path.empty() && !reference.forceQuery && reference.rawQuery.empty()) {
        url.rawQuery = base.rawQuery;
        if (reference.fragment.empty()) {
            url.fragment = base.fragment;
            url.rawFragment = base.rawFragment;
        }
    }
    if (reference.path.empty() && !base.opaque.empty()) {
        url.opaque = base.opaque;
        dropAuthorityAndPath(url);
        return url;
    }
    url.host = base.host;
    url.hasUser = base.hasUser;
    url.hasPassword = base.hasPassword;
    url.username = base.username;
    url.password = base.password;
    setPath(url, resolvePath(base.escapedPath(), reference.escapedPath()));
    return url;
}

}  // namespace quillmere::url
