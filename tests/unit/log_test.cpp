#include "config/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quillmere::config {
namespace {

// Runs `body` with standard error sent to a temporary file and returns what it wrote.
template <class Body>
std::string captureStderr(Body body) {
    std::FILE* file = std::tmpfile();
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file), STDERR_FILENO);
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    std::fclose(file);
    return text;
}

// A fixed zone far from UTC shows that the timestamp is local time.
class FixedTimeZone {
  public:
    explicit FixedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~FixedTimeZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    std::optional<std::string> saved_;
};

std::string utcPlusFourteen(std::time_t t) {
    t += 14 * 3600;
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &utc);
    return buf;
}

TEST(LogTimestamp, IsLocalDateAndTime) {
    const FixedTimeZone zone("XYZ-14");
    const std::time_t before = std::time(nullptr);
    const std::string stamp = logTimestamp();
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(stamp == utcPlusFourteen(before) || stamp == utcPlusFourteen(after)) << stamp;
    EXPECT_EQ(stamp.size(), 19u);
}

TEST(LogLine, AddsALineBreakOnlyWhenMissing) {
    struct Case {
        std::string message;
        std::string written;  // after the timestamp and its space
    };
    for (const Case& c : {
             Case{"Starting Quillmere server on :8080", "Starting Quillmere server on :8080\n"},
             Case{"Starting Quillmere server on :8080\n", "Starting Quillmere server on :8080\n"},
             Case{"two\n\n", "two\n\n"},
             Case{"", "\n"},
         }) {
        const std::string text = captureStderr([&] { logLine(c.message); });
        ASSERT_GE(text.size(), 20u) << text;
        EXPECT_EQ(text[19], ' ');
        EXPECT_EQ(text.substr(20), c.written);
    }
}

TEST(LogFatalDeathTest, WritesTheLineAndExitsWithOne) {
    EXPECT_EXIT(logFatal("listen tcp :80: bind: permission denied"), testing::ExitedWithCode(1),
                "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                "listen tcp :80: bind: permission denied\n$");
}

}  // namespace
}  // namespace quillmere::config
