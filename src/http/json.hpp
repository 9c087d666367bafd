#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace quillmere::http {

// A JSON object of strings and nested objects; members are written in
// ascending byte order of their names.
struct JsonObject {
    std::map<std::string, std::variant<std::string, std::shared_ptr<JsonObject>>> members;

    JsonObject& set(std::string name, std::string value);
    JsonObject& set(std::string name, JsonObject value);
};

// Compact JSON, no trailing line feed. Strings escape '"', '\\', control
// characters, '<', '>', '&', U+2028 and U+2029; invalid UTF-8 bytes become
// \ufffd.
std::string toJson(const JsonObject& object);

// Appends the JSON string literal for `text` to `out`.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace quillmere::http
