/*
 * Relays a token request: it probes the upstream's "/v2/" without credentials and, when that
 * answers 401 with a challenge, asks the challenge's realm for a token using the client's scope
 * and Authorization header, then relays that answer. Any other probe result goes to copyResponse,
 * and failures go to errorReply.
 */
#include "auth/token_relay.hpp"

#include <vector>

#include "config/routing_table.hpp"
#include "proxy/forward.hpp"
#include "url/query.hpp"
#include "url/url.hpp"

namespace quillmere::auth {

namespace {

std::string lookupOrEmpty(const ChallengeParameters& parameters, const std::string& name) {
    auto it = parameters.find(name);
    return it == parameters.end() ? std::string() : it->second;
}

// Keeps empty parts: "a::b" gives "a", "", "b", and text without the separator gives one part.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

}  // namespace

boost::asio::awaitable<void> handleAuthRequest(http::Context& ctx, std::string_view upstream) {
    upstream::OutgoingRequest probeRequest{"GET", std::string(upstream) + "/v2/", {}, {}};
    auto probe = co_await upstream::sendFollowingRedirects(std::move(probeRequest));
    if (!probe) {
        co_await proxy::errorReply(ctx, probe.error());
        co_return;
    }
    if (probe->status != 401) {
        co_await proxy::copyResponse(ctx, *probe);
        co_return;
    }
    auto challengeHeader = probe->headers.get("Www-Authenticate");
    if (challengeHeader.empty()) {
        co_await proxy::copyResponse(ctx, *probe);
        co_return;
    }
    auto challenge = parseAuthenticate(challengeHeader);

    auto query = url::parseQuery(ctx.request().rawQuery);
    auto scopes = query.find("scope");
    // Only the first scope value in the query is forwarded.
    std::string scope = scopes == query.end() ? std::string() : scopes->second.front();
    // Scope expansion applies only when the upstream is the Docker Hub one.
    if (!scope.empty() && upstream == config::kDockerHubUpstream) {
        scope = expandDockerHubScope(scope);
    }
    std::string credentials(ctx.request().headers.get("Authorization"));

    auto token = co_await fetchToken(challenge, scope, credentials);
    if (!token) {
        co_await proxy::errorReply(ctx, token.error());
        co_return;
    }
    co_await proxy::copyResponse(ctx, *token);
    token->body.close();  // the token answer closes before the probe's
}

std::string expandDockerHubScope(std::string_view scope) {
    auto parts = split(scope, ':');
    // Anything but three parts, or a repository that already contains '/', is returned as given,
    // so "repository:team/app:pull" stays unchanged.
    if (parts.size() != 3 || parts[1].find('/') != std::string_view::npos) {
        return std::string(scope);
    }
    return std::string(parts[0]) + ":library/" + std::string(parts[1]) + ":" +
           std::string(parts[2]);
}

boost::asio::awaitable<Result<upstream::Response>> fetchToken(const ChallengeParameters& challenge,
                                                              std::string_view scope,
                                                              std::string_view credentials) {
    std::string realm = lookupOrEmpty(challenge, "realm");
    auto realmUrl = url::parse(realm);
    // A realm that url::parse rejects ends the call with that error.
    if (!realmUrl) co_return Result<upstream::Response>::failure(realmUrl.error());

    auto query = url::parseQuery(realmUrl->rawQuery);
    // The challenge's service replaces any service already in the realm's query, and the scope
    // likewise replaces an existing scope.
    if (auto service = lookupOrEmpty(challenge, "service"); !service.empty()) {
        query["service"] = {service};
    }
    if (!scope.empty()) query["scope"] = {std::string(scope)};
    realmUrl->rawQuery = url::encodeQuery(query);

    upstream::OutgoingRequest request{"GET", realmUrl->string(), {}, {}};
    // The client's Authorization header is passed on exactly as it came.
    if (!credentials.empty()) request.headers.set("Authorization", std::string(credentials));
    co_return co_await upstream::sendFollowingRedirects(std::move(request));
}

}  // namespace quillmere::auth
