#include "http/json.hpp"

namespace quillmere::http {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool isContinuation(unsigned char c) {
    // Continuation bytes have the form 10xxxxxx.
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence that starts at `i` (2 to 4), or 0 when the
// byte there does not start one: overlong forms, surrogates and code points above
// U+10FFFF are not well formed.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = at(i);
    const std::size_t left = s.size() - i;
    // Lead bytes C0 and C1 could only start overlong two-byte forms, so valid leads begin at C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        return left >= 2 && isContinuation(at(i + 1)) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3) return 0;
        const unsigned char second = at(i + 1);
        // After E0 the second byte must be at least A0, which excludes overlong forms. After ED it
        // may be at most 9F, which excludes the surrogates.
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return second >= low && second <= high && isContinuation(at(i + 2)) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4) return 0;
        const unsigned char second = at(i + 1);
        // After F0 the second byte must be at least 90, which excludes overlong forms. After F4 it
        // may be at most 8F, which stays below U+110000. Leads F5 and above fall through and
        // return 0.
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return second >= low && second <= high && isContinuation(at(i + 2)) &&
                       isContinuation(at(i + 3))
                   ? 4
                   : 0;
    }
    return 0;
}

void appendUnicodeEscape(std::string& out, unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(code >> shift) & 0xF];
}

void appendObject(std::string& out, const JsonObject& object) {
    out += '{';
    bool first = true;
    for (const auto& [name, value] : object.members) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, name);
        out += ':';
        if (const auto* text = std::get_if<std::string>(&value)) {
            appendJsonString(out, *text);
        } else {
            const auto& nested = std::get<std::shared_ptr<JsonObject>>(value);
            if (nested) {
                appendObject(out, *nested);
            } else {
                out += "null";
            }
        }
    }
    out += '}';
}

}  // namespace

JsonObject& JsonObject::set(std::string name, std::string value) {
    members.insert_or_assign(std::move(name), std::move(value));
    return *this;
}

JsonObject& JsonObject::set(std::string name, JsonObject value) {
    members.insert_or_assign(std::move(name), std::make_shared<JsonObject>(std::move(value)));
    return *this;
}

std::string toJson(const JsonObject& object) {
    std::string out;
    appendObject(out, object);
    return out;
}

void appendJsonString(std::string& out, std::string_view text) {
    // The reservation is a lower bound, since escapes make the output longer.
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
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
                // Escaped so that a reply can never be taken for markup.
                case '<':
                case '>':
                case '&':
                    appendUnicodeEscape(out, c);
                    break;
                default:
                    if (c < 0x20) {
                        appendUnicodeEscape(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const std::size_t length = sequenceLength(text, i);
        if (length == 0) {
            appendUnicodeEscape(out, 0xFFFD);
            ++i;
            continue;
        }
        // U+2028 and U+2029 end lines in JavaScript source.
        if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
            appendUnicodeEscape(out, 0x2028 + (static_cast<unsigned char>(text[i + 2]) - 0xA8));
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out += '"';
}

}  // namespace quillmere::http
