#include "url/percent.hpp"

#include <utility>

namespace quillmere::url {

namespace detail {

namespace {

constexpr char upperHex[] = "0123456789ABCDEF";

bool isHex(char c) {
    return ('0' <= c && c <= '9') || ('a' <= c && c <= 'f') || ('A' <= c && c <= 'F');
}

unsigned char unHex(char c) {
    if ('0' <= c && c <= '9') return static_cast<unsigned char>(c - '0');
    if ('a' <= c && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    return static_cast<unsigned char>(c - 'A' + 10);
}

bool oneOf(unsigned char c, std::string_view set) {
    return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escapeError(std::string_view escape) {
    return "invalid URL escape " + quote(escape);
}

}  // namespace

bool shouldEscape(unsigned char c, Encoding mode) {
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9')) return false;

    // Sub-delimiters may stand in a registered name; ":" and the brackets
    // belong to the port and IPv6 literals that the host text carries along,
    // and "<", ">" and '"' are left alone because parsing would refuse them
    // escaped anyway (hosts escape only non-ASCII bytes).
    if ((mode == Encoding::host || mode == Encoding::zone) && oneOf(c, "!$&'()*+,;=:[]<>\"")) {
        return false;
    }
    if (oneOf(c, "-_.~")) return false;

    if (oneOf(c, "$&+,/:;=?@")) {
        switch (mode) {
            case Encoding::path:
                // The path is handled as a whole, so only "?" would change its
                // meaning.
                return c == '?';
            case Encoding::pathSegment:
                return oneOf(c, "/;,?");
            case Encoding::userPassword:
                // ":" separates user from password, so it must go too.
                return oneOf(c, "@/?:");
            case Encoding::queryComponent:
                return true;
            case Encoding::fragment:
                return false;
            default:
                break;
        }
    }

    // Of the remaining sub-delimiters the fragment keeps these; "'" is still
    // escaped there, as it always was.
    if (mode == Encoding::fragment && oneOf(c, "!()*")) return false;
    return true;
}

std::string escape(std::string_view text, Encoding mode) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == ' ' && mode == Encoding::queryComponent) {
            out += '+';
        } else if (shouldEscape(c, mode)) {
            out += '%';
            out += upperHex[c >> 4];
            out += upperHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

Result<std::string> unescape(std::string_view text, Encoding mode) {
    const bool hostLike = mode == Encoding::host || mode == Encoding::zone;
    // Validate everything first so that a failure never leaves half a result.
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
                return Result<std::string>::failure(escapeError(text.substr(i, 3)));
            }
            const std::string_view escaped = text.substr(i, 3);
            // A host escapes only non-ASCII bytes; "%25" is the exception that
            // introduces the zone of an IPv6 literal.
            if (mode == Encoding::host && unHex(text[i + 1]) < 8 && escaped != "%25") {
                return Result<std::string>::failure(escapeError(escaped));
            }
            if (mode == Encoding::zone) {
                // A zone may escape anything it could also write directly
                // (and spaces, which some systems put into interface names).
                auto v = static_cast<unsigned char>(unHex(text[i + 1]) << 4 | unHex(text[i + 2]));
                if (escaped != "%25" && v != ' ' && shouldEscape(v, Encoding::host)) {
                    return Result<std::string>::failure(escapeError(escaped));
                }
            }
            i += 3;
        } else {
            if (hostLike && static_cast<unsigned char>(c) < 0x80 &&
                shouldEscape(static_cast<unsigned char>(c), mode)) {
                return Result<std::string>::failure("invalid character " +
                                                    quote(text.substr(i, 1)) + " in host name");
            }
            ++i;
        }
    }

    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            out += static_cast<char>(unHex(text[i + 1]) << 4 | unHex(text[i + 2]));
            i += 2;
        } else if (c == '+' && mode == Encoding::queryComponent) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace detail

Result<std::string> unescapePath(std::string_view text) {
    return detail::unescape(text, detail::Encoding::pathSegment);
}

Result<std::string> unescapeQueryComponent(std::string_view text) {
    return detail::unescape(text, detail::Encoding::queryComponent);
}

std::string escapeQueryComponent(std::string_view text) {
    return detail::escape(text, detail::Encoding::queryComponent);
}

namespace {

constexpr char lowerHex[] = "0123456789abcdef";
constexpr char32_t invalidRune = 0xFFFD;

// Decodes one UTF-8 sequence at the front of `text` by the strict rules
// (no overlong forms, no surrogates, nothing above U+10FFFF). An invalid
// sequence gives {invalidRune, 1} so that the caller can escape that one byte.
std::pair<char32_t, std::size_t> decodeRune(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1};

    std::size_t size = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        size = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        size = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        size = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {invalidRune, 1};
    }
    if (text.size() < size) return {invalidRune, 1};
    if (byte(1) < lo || byte(1) > hi) return {invalidRune, 1};
    for (std::size_t i = 2; i < size; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return {invalidRune, 1};
    }

    char32_t rune = b0 & (size == 2 ? 0x1F : size == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < size; ++i) rune = rune << 6 | (byte(i) & 0x3F);
    return {rune, size};
}

struct RuneRange {
    char32_t first;
    char32_t last;
};

// Characters outside ASCII that are not shown as themselves: C1 controls,
// space and line separators other than U+0020, the common format characters,
// private use areas, noncharacters and the planes that hold no characters at
// all. This is a deliberately short list rather than a copy of the Unicode
// tables: unassigned code points inside the other planes print raw.
constexpr RuneRange notPrintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},    {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0x40000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool isPrint(char32_t rune) {
    if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
    if ((rune & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
    for (const auto& range : notPrintable) {
        if (rune >= range.first && rune <= range.last) return false;
    }
    return true;
}

void appendHex(std::string& out, char32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += lowerHex[(value >> shift) & 0xF];
    }
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        auto [rune, width] = decodeRune(text);
        const std::string_view bytes = text.substr(0, width);
        text.remove_prefix(width);

        if (width == 1 && rune == invalidRune) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(bytes[0]), 2);
            continue;
        }
        if (rune == '"' || rune == '\\') {
            out += '\\';
            out += bytes;
            continue;
        }
        if (isPrint(rune)) {
            out += bytes;
            continue;
        }
        switch (rune) {
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (rune < 0x20 || rune == 0x7F) {
                    out += "\\x";
                    appendHex(out, rune, 2);
                } else if (rune < 0x10000) {
                    out += "\\u";
                    appendHex(out, rune, 4);
                } else {
                    out += "\\U";
                    appendHex(out, rune, 8);
                }
                break;
        }
    }
    out += '"';
    return out;
}

}  // namespace quillmere::url
