/*
 * Sends requests upstream through libcurl on the calling thread's Pool. sendTo validates the URL,
 * configures a Transfer's easy handle, starts it and waits only for the status line and headers;
 * the returned ResponseBody pulls the rest on demand. sendFollowingRedirects repeats that
 * exchange, rewriting method, Authorization and Referer between hops. The gzip decision made in
 * headerLines passes through answerHeaders into ResponseBody and decides whether the body is
 * inflated.
 */
#include "upstream/client.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "upstream/gzip_decoder.hpp"
#include "upstream/pool.hpp"
#include "upstream/proxy_environment.hpp"
#include "url/percent.hpp"
#include "url/url.hpp"

namespace quillmere::upstream {

namespace asio = boost::asio;

namespace {

// Size of curl's receive buffer and of each compressed read in ResponseBody::readSome.
constexpr std::size_t kStep = 32 * 1024;
// Counts requests, not redirects: ten requests are sent at most, and a redirect in the tenth
// answer ends the chain with an error.
constexpr int kMaxRequestsPerChain = 10;
constexpr std::string_view kUserAgent = "quillmere/1.0";

// The operation word of error texts: "GET" reads "Get".
std::string operationWord(std::string_view method) {
    std::string word(method);
    // Only ASCII capitals after the first character are lowered: "DELETE" becomes "Delete".
    for (std::size_t i = 1; i < word.size(); ++i) {
        if (word[i] >= 'A' && word[i] <= 'Z') word[i] = static_cast<char>(word[i] - 'A' + 'a');
    }
    return word;
}

// The shape every sendTo and redirect-chain failure takes once the URL has parsed: operation word,
// quoted redacted URL, then the cause.
std::string sendError(std::string_view method, const url::Url& target, std::string_view cause) {
    return operationWord(method) + " " + url::quote(target.redacted()) + ": " + std::string(cause);
}

// Base64 with '=' padding, used for Basic credentials: a full 3-byte group gives four characters,
// and a leftover byte or pair is padded; "ab" gives "YWI=".
std::string base64(std::string_view in) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
    }
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// An empty variable counts as unset, so it leaves the CA option untouched.
const char* environmentPath(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// Options set on every transfer: HTTP/2 when TLS negotiates it, kept-alive connections reused only
// within 90 seconds idle, and redirects and content decoding left to this code. Paths are sent as
// given, and only http and https are allowed.
void applyPoolSettings(CURL* easy, const url::Url& target) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // Waiting for a connection to tell whether it multiplexes only pays off
    // where HTTP/2 is possible; on plain HTTP it would queue behind busy ones.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, target.scheme == "https" ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kStep));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Trust follows the usual OpenSSL variables, so an operator (or a test)
    // can add a CA without touching the system store.
    if (const char* file = environmentPath("SSL_CERT_FILE"))
        curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    if (const char* dir = environmentPath("SSL_CERT_DIR"))
        curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
    // The environment is read once by us; curl must not read it on its own.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxyFor(target).c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxyList().c_str());
}

bool hasFirstValue(const http::Headers& headers, std::string_view name) {
    return !headers.get(name).empty();
}

// The header lines curl sends: the caller's set less what its own framing
// and the request line cover, and none of curl's own defaults.
curl_slist* headerLines(const OutgoingRequest& request, const url::Url& target, bool& gunzip) {
    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
    for (const auto& [name, values] : request.headers) {
        // curl writes its own framing and Host, and User-Agent is re-added below as a single line.
        if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer" ||
            name == "User-Agent" || name == "Host") {
            continue;
        }
        // curl reads "Name;" as a header with an empty value, while "Name:" would delete it.
        for (const auto& value : values) append(value.empty() ? name + ";" : name + ": " + value);
    }
    // curl drops a default port from Host; the URL's host goes as written.
    if (!target.port().empty()) append("Host: " + target.host);
    // A bare "Name:" line removes curl's built-in header, so Accept, Expect and Proxy-Connection
    // go out only when the caller sent them.
    if (!request.headers.has("Accept")) append("Accept:");
    if (!request.headers.has("Expect")) append("Expect:");
    if (!request.headers.has("Proxy-Connection")) append("Proxy-Connection:");
    // gzip is requested only when the caller chose no encoding, asked for no range and expects a
    // body; answerHeaders reads the flag back.
    gunzip = !hasFirstValue(request.headers, "Accept-Encoding") &&
             !hasFirstValue(request.headers, "Range") && request.method != "HEAD";
    if (gunzip) append("Accept-Encoding: gzip");
    // URL credentials become Basic auth unless the caller supplied an Authorization header.
    if (target.hasUser && !request.headers.has("Authorization")) {
        append("Authorization: Basic " + base64(target.username + ":" + target.password));
    }
    // An empty User-Agent sends no User-Agent line, because the loop above skipped it and nothing
    // else adds one.
    if (!request.headers.has("User-Agent")) {
        append("User-Agent: " + std::string(kUserAgent));
    } else if (auto agent = request.headers.get("User-Agent"); !agent.empty()) {
        append("User-Agent: " + std::string(agent));
    }
    return list;
}

// HEAD uses NOBODY so no body is read. POST, PUT and PATCH always upload: size 0 without a body,
// so an empty length is declared, and unknown size (-1) with one, streamed from the body source.
void applyMethod(CURL* easy, const OutgoingRequest& request) {
    const auto& method = request.method;
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        return;
    }
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    bool declaresEmptyBody = method == "POST" || method == "PUT" || method == "PATCH";
    if (request.body || declaresEmptyBody) {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(request.body ? -1 : 0));
    }
}

http::Headers answerHeaders(const Transfer& transfer, bool& gunzip) {
    http::Headers headers;
    bool chunked = false;
    // Transfer-Encoding is consumed here, since curl has already undone the chunk framing; a
    // chunked answer loses any Content-Length too.
    for (const auto& [name, value] : transfer.headerFields()) {
        if (http::equalFold(name, "Transfer-Encoding")) {
            chunked = chunked || http::hasToken(value, "chunked");
            continue;
        }
        headers.add(name, value);
    }
    if (chunked) headers.remove("Content-Length");
    if (transfer.httpVersion() < 20 && http::hasToken(headers.get("Connection"), "close")) {
        headers.remove("Connection");
    }
    // gunzip stays true only if gzip was requested and the answer is gzip; the decoded length is
    // unknown, so Content-Length is removed.
    gunzip = gunzip && http::equalFold(headers.get("Content-Encoding"), "gzip");
    if (gunzip) {
        headers.remove("Content-Encoding");
        headers.remove("Content-Length");
    }
    return headers;
}

std::string quoteList(const std::vector<std::string>& values) {
    std::string out = "[";
    for (const auto& value : values) out += (out.size() > 1 ? " " : "") + url::quote(value);
    return out + "]";
}

// HTTP/2 has no connection-specific fields: a request that depends on them
// cannot be carried faithfully, so it fails rather than go out altered.
std::string http2HeaderProblem(const http::Headers& headers) {
    if (auto* upgrade = headers.values("Upgrade"); upgrade && !upgrade->empty()) {
        return "http2: invalid Upgrade request header: " + quoteList(*upgrade);
    }
    if (auto* connection = headers.values("Connection"); connection && !connection->empty()) {
        const auto& first = connection->front();
        // Accepted are a single Connection value that is empty, close or keep-alive; several
        // values or any other token are refused.
        if (connection->size() > 1 || (!first.empty() && !http::equalFold(first, "close") &&
                                       !http::equalFold(first, "keep-alive"))) {
            return "http2: invalid Connection request header: " + quoteList(*connection);
        }
    }
    return {};
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Completes once headers arrive; the body is read later through the returned ResponseBody, which
// shares ownership of the Transfer.
asio::awaitable<Result<Response>> sendTo(OutgoingRequest& request, const url::Url& target) {
    if (target.scheme != "http" && target.scheme != "https") {
        co_return Result<Response>::failure(sendError(
            request.method, target, "unsupported protocol scheme " + url::quote(target.scheme)));
    }
    if (target.host.empty()) {
        co_return Result<Response>::failure(
            sendError(request.method, target, "http: no Host in request URL"));
    }
    auto transfer = std::make_shared<Transfer>(Pool::current());
    CURL* easy = transfer->easy();
    // The URL given to curl carries no userinfo; credentials travel only as the Authorization line
    // built in headerLines.
    std::string wireUrl = target.scheme + "://" + target.host + target.requestUri();
    curl_easy_setopt(easy, CURLOPT_URL, wireUrl.c_str());
    applyPoolSettings(easy, target);
    applyMethod(easy, request);
    bool gunzip = false;
    transfer->setHeaderList(headerLines(request, target, gunzip));
    if (http::hasToken(request.headers.get("Connection"), "close")) {
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    if (auto problem = http2HeaderProblem(request.headers); !problem.empty()) {
        transfer->refuseHttp2(std::move(problem));
    }
    // Taken before the move, because the redirect check below needs to know whether a body was
    // sent.
    bool hasBody = static_cast<bool>(request.body);
    transfer->start(std::move(request.body));

    bool answered = co_await transfer->awaitHead();
    if (!answered) {
        co_return Result<Response>::failure(sendError(request.method, target, transfer->failure()));
    }
    int status = transfer->status();
    auto headers = answerHeaders(*transfer, gunzip);
    auto location = headers.get("Location");
    // The Location is only validated here, not followed: always for 301, 302 and 303, and for 307
    // and 308 only on bodiless requests. An unparsable Location fails the request even though an
    // answer arrived.
    if ((status == 301 || status == 302 || status == 303 ||
         ((status == 307 || status == 308) && !hasBody)) &&
        !location.empty()) {
        if (auto parsed = url::parse(location); !parsed) {
            co_return Result<Response>::failure(sendError(
                request.method, target,
                "failed to parse Location header " + url::quote(location) + ": " + parsed.error()));
        }
    }
    co_return Response{status, std::move(headers), ResponseBody(std::move(transfer), gunzip)};
}

// Whether `host` is `domain` or one of its subdomains.
bool isDomainOrSubdomain(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    // The dot check keeps "notexample.com" from matching "example.com", while "a.example.com"
    // matches.
    return host.size() > domain.size() && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

// Empty on an https-to-http step; otherwise the previous URL without its username and password.
std::string refererFor(const url::Url& last, const url::Url& next) {
    if (last.scheme == "https" && next.scheme == "http") return {};
    url::Url withoutUser = last;
    withoutUser.hasUser = withoutUser.hasPassword = false;
    withoutUser.username.clear();
    withoutUser.password.clear();
    return withoutUser.string();
}

}  // namespace

ResponseBody::ResponseBody(std::shared_ptr<Transfer> transfer, bool gunzip)
    : transfer_(std::move(transfer)), gzip_(gunzip ? std::make_unique<GzipDecoder>() : nullptr) {}

ResponseBody::ResponseBody(ResponseBody&&) noexcept = default;
ResponseBody& ResponseBody::operator=(ResponseBody&&) noexcept = default;

ResponseBody::~ResponseBody() {
    close();
}

// transfer_ is null after close, so a second close does nothing and readSome reports a closed
// body.
void ResponseBody::close() {
    if (transfer_) transfer_->close();
    transfer_.reset();
}

// Without gzip, reads go straight to the transfer. With gzip, buffered input is inflated first;
// only when that yields nothing before the gzip end is another chunk read and fed. A transfer
// ending before the gzip trailer is an error, not an empty read.
asio::awaitable<Result<std::size_t>> ResponseBody::readSome(asio::mutable_buffer buffer) {
    if (!transfer_) co_return Result<std::size_t>::failure("http: read on closed response body");
    if (!gzip_) co_return co_await transfer_->readSome(buffer);
    for (;;) {
        auto produced = gzip_->inflateInto(static_cast<char*>(buffer.data()), buffer.size());
        // Returns on a decoder error, on any output, or at the gzip end, where 0 means end of
        // body.
        if (!produced || *produced > 0 || gzip_->ended()) co_return produced;
        compressed_.resize(kStep);
        auto n = co_await transfer_->readSome(asio::buffer(compressed_));
        if (!n) co_return n;
        if (*n == 0) co_return Result<std::size_t>::failure("unexpected EOF");
        gzip_->feed(std::string_view(compressed_.data(), *n));
    }
}

asio::awaitable<Result<Response>> send(OutgoingRequest request) {
    auto target = url::parse(request.url);
    if (!target) co_return Result<Response>::failure(target.error());
    co_return co_await sendTo(request, *target);
}

asio::awaitable<Result<Response>> sendFollowingRedirects(OutgoingRequest request) {
    auto first = url::parse(request.url);
    if (!first) co_return Result<Response>::failure(first.error());
    // Each hop restarts from the caller's headers, so a Referer always names only the previous
    // hop.
    const auto headers = request.headers;
    url::Url current = *first;
    // Once false it stays false; returning to the first domain does not restore Authorization.
    bool sendCredentials = true;
    for (int requests = 1;; ++requests) {
        auto response = co_await sendTo(request, current);
        if (!response) co_return response;
        auto location = response->headers.get("Location");
        if (!isRedirect(response->status) || location.empty()) co_return response;
        if (requests == kMaxRequestsPerChain) {
            co_return Result<Response>::failure(
                sendError(request.method, current, "stopped after 10 redirects"));
        }
        auto reference = url::parse(location);
        if (!reference) {
            co_return Result<Response>::failure(sendError(request.method, current,
                                                          "failed to parse Location header " +
                                                              url::quote(location) + ": " +
                                                              reference.error()));
        }
        url::Url next = url::resolveReference(current, *reference);
        sendCredentials =
            sendCredentials && isDomainOrSubdomain(next.hostname(), first->hostname());
        request.headers = headers;
        if (!sendCredentials) request.headers.remove("Authorization");
        if (auto referer = refererFor(current, next); !referer.empty()) {
            request.headers.set("Referer", referer);
        }
        // Every followed hop becomes GET, except HEAD, which stays HEAD.
        request.method = request.method == "HEAD" ? "HEAD" : "GET";
        current = std::move(next);
    }
}

}  // namespace quillmere::upstream
