#pragma once

#include <string>
#include <string_view>

namespace quillmere::config {

// The local date and time in a strftime format.
std::string localTime(const char* format);

// "YYYY/MM/DD hh:mm:ss" in local time.
std::string logTimestamp();

// Writes `text` to standard error in one piece, so that concurrent writers
// never interleave.
void writeToStandardError(std::string_view text);

// Writes the timestamp, a space and the message to standard error, adding a
// line break unless the message ends with one.
void logLine(std::string_view message);

// logLine, then exit status 1.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace quillmere::config
