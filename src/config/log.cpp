/*
 * Formats local timestamps and writes log lines straight to the standard error descriptor,
 * bypassing the C++ streams; logFatal flushes those streams first and then exits with status 1.
 */
#include "config/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

namespace quillmere::config {

std::string localTime(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[64];
    // strftime returns 0 when the result does not fit in 64 bytes, which yields an empty string.
    const std::size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

std::string logTimestamp() {
    return localTime("%Y/%m/%d %H:%M:%S");
}

void logLine(std::string_view message) {
    std::string line = logTimestamp();
    line += ' ';
    line += message;
    // line is never empty here, since the timestamp and a space come before the message.
    if (line.back() != '\n') line += '\n';
    writeToStandardError(line);
}

void writeToStandardError(std::string_view text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // Loops over partial writes; EINTR retries, and any other error silently drops the rest.
        const ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

void logFatal(std::string_view message) {
    // Whatever the streams still hold belongs before the fatal line.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // logLine writes with write(2), so without the flushes above, buffered stream output would
    // appear after the fatal line.
    logLine(message);
    std::exit(1);
}

}  // namespace quillmere::config
