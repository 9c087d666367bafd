#pragma once

#include <ostream>
#include <string>
#include <variant>

namespace quillmere::config {

struct Options {
    std::string port = "8080";
    std::string domain = "example.com";
    std::string routes;
};

// The process should end with this status (help: 0, option error: 2).
struct Exit {
    int status;
};

// Parses argv[1..] by the single/double-dash flag rules; messages and the usage
// text go to `err`. argv[0] names the program in the usage text.
std::variant<Options, Exit> parseOptions(int argc, const char* const* argv, std::ostream& err);

}  // namespace quillmere::config
