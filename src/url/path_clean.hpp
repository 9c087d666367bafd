#pragma once

#include <string>
#include <string_view>

namespace quillmere::url {

// Lexical cleaning of a slash-separated path: runs of "/" become one, "."
// elements go, ".." removes itself with the element before it (or alone at
// the root), a trailing "/" goes unless the result is "/"; empty gives ".".
std::string cleanPath(std::string_view path);

}  // namespace quillmere::url
