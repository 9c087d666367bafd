#pragma once

#include <string>
#include <string_view>

namespace quillmere::config {

// "YYYY/MM/DD hh:mm:ss" in local time.
std::string logTimestamp();

// Writes the timestamp, a space and the message to standard error, adding a
// line break unless the message ends with one.
void logLine(std::string_view message);

// logLine, then exit status 1.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace quillmere::config
