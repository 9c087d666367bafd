/*
 * Builds redirect replies. normalizeRedirectTarget turns a relative path into a cleaned absolute
 * one. redirect puts the result into Location, hex-escaped, and for GET also into a small HTML
 * link as the body.
 */
#include "http/redirect_reply.hpp"

#include "http/response_encoder.hpp"
#include "url/path_clean.hpp"
#include "url/url.hpp"

namespace quillmere::http {
namespace {

std::string hexEscapeNonAscii(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x80) {
            out.push_back('%');
            // Each byte at or above 0x80 becomes %XX in lower-case hex, so 0xC3 becomes "%c3".
            // ASCII, including "%" and spaces, passes as is.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string normalizeRedirectTarget(std::string_view target, std::string_view requestPath) {
    auto parsed = url::parse(target);
    if (!parsed || !parsed->scheme.empty() || !parsed->host.empty()) return std::string(target);
    std::string result(target);
    if (result.empty() || result.front() != '/') {
        std::string_view base = requestPath.empty() ? "/" : requestPath;
        // A relative target is joined to the directory of the request path, with an empty request
        // path counting as "/". With path "/a/b", target "c" gives "/a/c", and an empty target
        // gives "/a/".
        result = std::string(base.substr(0, base.rfind('/') + 1)) + result;
    }
    std::string query;
    // The query is split off first, so cleanPath sees only the path and the "?..." part is
    // appended unchanged afterwards.
    if (auto q = result.find('?'); q != std::string::npos) {
        query = result.substr(q);
        result.resize(q);
    }
    bool trailingSlash = !result.empty() && result.back() == '/';
    result = url::cleanPath(result);
    // For example, "/a/./b/" keeps its final slash even when cleaning drops it.
    if (trailingSlash && result.back() != '/') result += '/';
    return result + query;
}

boost::asio::awaitable<void> redirect(Context& ctx, int status, std::string_view target) {
    auto normalized = normalizeRedirectTarget(target, ctx.request().path);
    const auto& method = ctx.request().method;
    // This is read before any header is set. If the handler already set a Content-Type, none is
    // added and no body is written for any method.
    bool hadContentType = ctx.responseHeader().has("Content-Type");
    ctx.responseHeader().set("Location", hexEscapeNonAscii(normalized));
    if (!hadContentType && (method == "GET" || method == "HEAD")) {
        ctx.responseHeader().set("Content-Type", "text/html; charset=utf-8");
    }
    ctx.setStatus(status);
    // HEAD gets the HTML Content-Type but no body, and other methods get neither.
    if (!hadContentType && method == "GET") {
        std::string body = "<a href=\"" + htmlEscape(normalized) + "\">" +
                           std::string(statusText(status)) + "</a>.\n\n";
        co_await ctx.write(body);
    }
}

}  // namespace quillmere::http
