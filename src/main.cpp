/*
 * Parses the command line, then prepares process-wide state before serving: SIGPIPE ignored,
 * libcurl initialised, and the routing table built once and captured by reference in each
 * request's handler. The third argument to serve receives an io_context and creates an upstream
 * pool from it; whatever serve returns is passed to logFatal.
 */
#include <curl/curl.h>

#include <csignal>
#include <iostream>

#include "config/log.hpp"
#include "config/options.hpp"
#include "config/routing_table.hpp"
#include "http/server.hpp"
#include "proxy/dispatch.hpp"
#include "upstream/pool.hpp"

using namespace quillmere;

int main(int argc, char** argv) {
    auto parsed = config::parseOptions(argc, argv, std::cerr);
    // An Exit result ends the process with its status before any signal, curl or routing setup.
    if (auto* exit = std::get_if<config::Exit>(&parsed)) return exit->status;
    const auto& options = std::get<config::Options>(parsed);

    // A peer that vanishes must cost only its own request, never the process.
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const config::RoutingTable routes = config::buildRoutingTable(options.domain, options.routes);

    config::logLine("Starting Quillmere server on :" + options.port + "\n");
    config::logLine("Available routes: " + config::formatRoutes(routes) + "\n");

    auto failure = http::serve(
        options.port, [&routes](http::Context& ctx) { return proxy::ProxyHandler(ctx, routes); },
        [](boost::asio::io_context& io) { upstream::Pool::forThisThread(io); });
    config::logFatal(failure);
}
