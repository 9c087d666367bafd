/*
 * Parses command-line flags into Options in the styles "-name value" and "-name=value", and their
 * double-dash forms, driven by a table that ties each flag name to an Options member. Parsing
 * stops at the first argument that is not a flag. Errors print a message with the usage text and
 * give Exit 2, while -h or -help prints the usage and gives Exit 0.
 */
#include "config/options.hpp"

#include <array>
#include <string_view>

#include "url/percent.hpp"

namespace quillmere::config {
namespace {

// Links a flag name to the Options string it sets through a member pointer, so parsing and the
// usage text share one table.
struct Declared {
    std::string_view name;
    std::string Options::*field;
    std::string_view usage;
};

// Kept in ascending name order: the usage text lists them in this order.
constexpr std::array<Declared, 3> kDeclared{{
    {"domain", &Options::domain, "Domain suffix for routes"},
    {"port", &Options::port, "Port to run the server on"},
    {"routes", &Options::routes, "Custom routes in format: subdomain1=url1,subdomain2=url2"},
}};

const Declared* findDeclared(std::string_view name) {
    for (const Declared& option : kDeclared) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

void printUsage(std::ostream& err, std::string_view program) {
    // Defaults come from a default-constructed Options; an empty default is left out of the text.
    const Options defaults;
    std::string text = "Usage of " + std::string(program) + ":\n";
    for (const Declared& option : kDeclared) {
        text += "  -" + std::string(option.name) + " string\n    \t" + std::string(option.usage);
        const std::string& value = defaults.*option.field;
        if (!value.empty()) text += " (default " + url::quote(value) + ")";
        text += '\n';
    }
    err << text;
}

Exit fail(std::ostream& err, std::string_view program, const std::string& message) {
    err << message << '\n';
    printUsage(err, program);
    return Exit{2};
}

}  // namespace

std::variant<Options, Exit> parseOptions(int argc, const char* const* argv, std::ostream& err) {
    const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A lone "-" or a non-flag argument ends parsing and is left unread, like everything after
        // it.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2) break;  // "--" ends the options and is consumed
            dashes = 2;
        }
        std::string_view name = arg.substr(dashes);
        // "---x" and "-=x" are rejected here.
        if (name.front() == '-' || name.front() == '=') {
            return fail(err, program, "bad flag syntax: " + std::string(arg));
        }

        bool hasValue = false;
        std::string_view value;
        // Example: "-port=8080" gives name "port" and value "8080"; "-port=" sets an empty value
        // without taking the next argument.
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
            hasValue = true;
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }

        const Declared* option = findDeclared(name);
        if (option == nullptr) {
            // help and h count only when no declared flag has that name.
            if (name == "help" || name == "h") {
                printUsage(err, program);
                return Exit{0};
            }
            return fail(err, program, "flag provided but not defined: -" + std::string(name));
        }
        if (!hasValue) {
            if (i + 1 >= argc) {
                return fail(err, program, "flag needs an argument: -" + std::string(name));
            }
            // The next argument is the value even when it looks like an option.
            value = argv[++i];
        }
        // A repeated flag keeps its last value.
        options.*option->field = std::string(value);
    }
    return options;
}

}  // namespace quillmere::config
