#include "url/path_clean.hpp"

namespace quillmere::url {

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";

    const bool rooted = path.front() == '/';
    const std::size_t n = path.size();
    std::string out;
    out.reserve(n);
    std::size_t r = 0;
    // Length of the prefix that ".." may not remove: the root, or the run of
    // leading ".." elements of a relative path.
    std::size_t dotdot = 0;
    if (rooted) {
        out += '/';
        r = 1;
        dotdot = 1;
    }

    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            r += 2;
            if (out.size() > dotdot) {
                // Remove the last element together with the "/" in front of
                // it, but never the protected prefix.
                char removed = 0;
                do {
                    removed = out.back();
                    out.pop_back();
                } while (out.size() > dotdot && removed != '/');
            } else if (!rooted) {
                if (!out.empty()) out += '/';
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
            for (; r < n && path[r] != '/'; ++r) out += path[r];
        }
    }
    return out.empty() ? "." : out;
}

}  // namespace quillmere::url
