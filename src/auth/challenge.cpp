/*
 * Splits a Bearer challenge header into name/value parameters by cutting at commas and trimming
 * Unicode white space from each piece, both the ASCII kinds and the two- and three-byte UTF-8
 * space characters.
 */
#include "auth/challenge.hpp"

namespace quillmere::auth {

namespace {

// Length of the Unicode white-space character at the start of `s`, or 0.
std::size_t whiteSpaceAt(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    // ASCII white space is one byte long.
    if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') return 1;
    // U+0085 and U+00A0 are encoded as two bytes starting with 0xC2.
    if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() < 3) return 0;
    // Decodes a three-byte UTF-8 sequence; the value is used only after the next line has checked
    // the lead and continuation bits.
    unsigned code = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if ((c & 0xF0) != 0xE0 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
    bool space = code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
                 code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
    return space ? 3 : 0;
}

// Length of the Unicode white-space character that ends `s`, or 0.
std::size_t whiteSpaceBefore(std::string_view s) {
    // Tries tails of one to three bytes: for a string ending in the three bytes of U+3000, the
    // one- and two-byte tails fail and the three-byte tail matches.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        auto tail = s.substr(s.size() - len);
        if (whiteSpaceAt(tail) == len) return len;
    }
    return 0;
}

std::string_view trimUnicodeSpace(std::string_view s) {
    while (auto n = whiteSpaceAt(s)) s.remove_prefix(n);
    while (auto n = whiteSpaceBefore(s)) s.remove_suffix(n);
    return s;
}

}  // namespace

ChallengeParameters parseAuthenticate(std::string_view header) {
    ChallengeParameters parameters;
    if (header.starts_with("Bearer ")) header.remove_prefix(7);
    for (;;) {
        auto comma = header.find(',');
        auto piece = trimUnicodeSpace(header.substr(0, comma));
        // Pieces without '=' are skipped; the value keeps any '=' after the first, so "a=b=c" maps
        // "a" to "b=c".
        if (auto equals = piece.find('='); equals != std::string_view::npos) {
            auto value = piece.substr(equals + 1);
            while (value.starts_with('"')) value.remove_prefix(1);
            while (value.ends_with('"')) value.remove_suffix(1);
            parameters[std::string(piece.substr(0, equals))] = std::string(value);
        }
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return parameters;
}

}  // namespace quillmere::auth
