/*
 * Builds the report for a fault that escaped request handling and writes it to standard error in
 * red, using ANSI colour codes. When the fault text names a broken pipe or a reset connection, the
 * report carries the request head. Any other fault gets a recovery banner and the call stack from
 * backtrace.
 */
#include "http/recovery.hpp"

#include <execinfo.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "config/log.hpp"

namespace quillmere::http {
namespace {

std::string callTrace() {
    void* frames[64];
    int count = backtrace(frames, 64);
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count),
                                                         &std::free);
    std::string trace;
    // Frame 0 is callTrace itself and is skipped. If backtrace_symbols returns null, the trace
    // stays empty.
    for (int i = 1; symbols && i < count; ++i) trace.append(symbols.get()[i]).append("\n");
    return trace;
}

std::string requestHead(const Request& request) {
    // The head is rebuilt from the parsed request rather than from the received bytes. Versions
    // below 11 print as HTTP/1.0, and Host comes from request.host.
    std::string head = request.method + " " + request.target +
                       (request.version >= 11 ? " HTTP/1.1" : " HTTP/1.0") +
                       "\r\nHost: " + request.host;
    for (const auto& [name, values] : request.headers) {
        // Names are already canonical, so exact comparison finds these three. Each of their values
        // prints as "*".
        bool secret = name == "Authorization" || name == "Proxy-Authorization" || name == "Cookie";
        for (const auto& value : values) head += "\r\n" + name + ": " + (secret ? "*" : value);
    }
    return head;
}

}  // namespace

bool isBrokenConnection(std::string_view description) {
    std::string lower(description);
    // Lowercasing first makes the match case-insensitive, so "Broken Pipe" also counts.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("broken pipe") != std::string::npos ||
           lower.find("connection reset by peer") != std::string::npos;
}

void reportFault(std::string_view description, const Request& request) {
    std::string report = "\n\n\x1b[31m" + config::logTimestamp() + " ";
    if (isBrokenConnection(description)) {
        report += std::string(description) + "\n" + requestHead(request) + "\x1b[0m";
    } else {
        report += "[Recovery] " + config::localTime("%Y/%m/%d - %H:%M:%S") + " panic recovered:\n" +
                  std::string(description) + "\n" + callTrace() + "\x1b[0m";
    }
    report += "\n";
    config::writeToStandardError(report);
}

}  // namespace quillmere::http
