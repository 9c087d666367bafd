/*
 * Converts a Beast-parsed request head into the server's Request. It classifies the target as an
 * asterisk, a CONNECT authority or a parsed URI, copies header fields under canonical names while
 * holding Host aside, and checks Host. It then derives the keep-alive and 100-continue flags. Any
 * rejection is returned as a failure whose text becomes the 400 reason.
 */
#include "http/request_head.hpp"

#include <algorithm>

#include "url/url.hpp"

namespace quillmere::http {
namespace {

bool validHostByte(unsigned char c) {
    static constexpr std::string_view kExtra = "!$%&'()*+,-.:;=[]_~";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kExtra.find(static_cast<char>(c)) != std::string_view::npos || c >= 0x80;
}

}  // namespace

Result<Request> readRequestHead(const boost::beast::http::request_header<>& head, bool chunked,
                                bool hasBody) {
    Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    // Any version from 1.1 up is treated as 1.1 and anything lower as 1.0, so the rest of the code
    // sees only 10 or 11.
    request.version = head.version() >= 11 ? 11 : 10;

    if (request.target == "*") {
        request.asterisk = true;
    } else if (request.method == "CONNECT" && !request.target.starts_with("/")) {
        request.host = request.target;  // authority form: routed nowhere, no path
    } else {
        auto parsed = url::parseRequestUri(request.target);
        if (!parsed) return Result<Request>::failure("");
        request.host = parsed->host;
        request.path = parsed->path;
        request.rawQuery = parsed->rawQuery;
        request.absoluteWithoutPath = parsed->path.empty();
    }

    int hostFields = 0;
    std::string hostHeader;
    for (const auto& field : head) {
        auto name = canonicalHeaderKey(field.name_string());
        if (name == "Host") {
            ++hostFields;
            hostHeader = std::string(field.value());
        } else if (name != "Transfer-Encoding" && !(chunked && name == "Content-Length")) {
            request.headers.add(name, std::string(field.value()));
        }
    }
    if (request.version >= 11 && hostFields == 0) {
        return Result<Request>::failure("missing required Host header");
    }
    if (hostFields > 1) return Result<Request>::failure("too many Host headers");
    // An absent Host leaves hostHeader empty, which passes this check; only HTTP/1.0 can reach
    // here without one.
    if (!std::all_of(hostHeader.begin(), hostHeader.end(),
                     [](char c) { return validHostByte(static_cast<unsigned char>(c)); })) {
        return Result<Request>::failure("malformed Host header");
    }
    // A host taken from the request target wins over the Host header.
    if (request.host.empty()) request.host = hostHeader;

    if (request.headers.get("Pragma") == "no-cache" && !request.headers.has("Cache-Control")) {
        request.headers.set("Cache-Control", "no-cache");
    }

    auto connection = request.headers.values("Connection");
    auto connectionHas = [&](std::string_view token) {
        return connection && std::any_of(connection->begin(), connection->end(),
                                         [&](const auto& v) { return hasToken(v, token); });
    };
    // HTTP/1.1 keeps the connection unless a Connection value lists close; HTTP/1.0 closes it
    // unless one lists keep-alive.
    request.keepAlive =
        request.version >= 11 ? !connectionHas("close") : connectionHas("keep-alive");
    request.hasBody = hasBody;
    request.expectContinue =
        request.version >= 11 && hasBody && hasToken(request.headers.get("Expect"), "100-continue");
    return request;
}

}  // namespace quillmere::http
