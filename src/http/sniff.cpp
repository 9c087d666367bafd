#include "http/sniff.hpp"

#include <array>
#include <cstdint>

namespace quillmere::http {
namespace {

using namespace std::string_view_literals;

constexpr std::size_t kSniffLength = 512;

enum class Rule {
    kHtmlTag,           // after leading white space: the tag, letters in any case, then ' ' or '>'
    kPrefixAfterSpace,  // after leading white space: these exact bytes
    kPrefix,            // the body starts with these exact bytes
    kMaskedPrefix,      // the first bytes, each ANDed with its mask byte, equal the pattern
    kMp4,               // an ISO media "ftyp" box naming an mp4 brand
    kText,              // no byte that only binary data holds
};

struct Signature {
    Rule rule;
    std::string_view pattern;
    std::string_view contentType;
    std::string_view mask = {};
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

constexpr Signature html(std::string_view tag) {
    return {Rule::kHtmlTag, tag, kHtml};
}
constexpr Signature prefix(std::string_view bytes, std::string_view type) {
    return {Rule::kPrefix, bytes, type};
}
constexpr Signature masked(std::string_view pattern, std::string_view mask, std::string_view type) {
    return {Rule::kMaskedPrefix, pattern, type, mask};
}

// RIFF containers carry a four-byte length ahead of the form type; it takes no part.
constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

// First match wins, so the order of the rows is part of the result.
constexpr std::array kSignatures{
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    Signature{Rule::kPrefixAfterSpace, "<?xml", "text/xml; charset=utf-8"},
    prefix("%PDF-", "application/pdf"),
    prefix("%!PS-Adobe-", "application/postscript"),

    // Byte order marks; the UTF-16 ones need two more bytes of any value.
    masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, kText),

    // Images
    prefix("\x00\x00\x01\x00"sv, "image/x-icon"),
    prefix("\x00\x00\x02\x00"sv, "image/x-icon"),
    prefix("BM", "image/bmp"),
    prefix("GIF87a", "image/gif"),
    prefix("GIF89a", "image/gif"),
    masked("RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "image/webp"),
    prefix("\x89PNG\r\n\x1A\n"sv, "image/png"),
    prefix("\xFF\xD8\xFF"sv, "image/jpeg"),

    // Audio and video
    masked("FORM\0\0\0\0AIFF"sv, kRiffMask, "audio/aiff"),
    prefix("ID3", "audio/mpeg"),
    prefix("OggS\x00"sv, "application/ogg"),
    prefix("MThd\x00\x00\x00\x06"sv, "audio/midi"),
    masked("RIFF\0\0\0\0AVI "sv, kRiffMask, "video/avi"),
    masked("RIFF\0\0\0\0WAVE"sv, kRiffMask, "audio/wave"),
    Signature{Rule::kMp4, {}, "video/mp4"},
    prefix("\x1A\x45\xDF\xA3"sv, "video/webm"),

    // Fonts; an embedded OpenType font is recognised by the "LP" at offset 34.
    masked("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
           "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv,
           "application/vnd.ms-fontobject"),
    prefix("\x00\x01\x00\x00"sv, "font/ttf"),
    prefix("OTTO", "font/otf"),
    prefix("ttcf", "font/collection"),
    prefix("wOFF", "font/woff"),
    prefix("wOF2", "font/woff2"),

    // Archives and WebAssembly
    prefix("\x1F\x8B\x08"sv, "application/x-gzip"),
    prefix("PK\x03\x04"sv, "application/zip"),
    prefix("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),      // RAR 1.5 to 4
    prefix("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),  // RAR 5
    prefix("\x00\x61\x73\x6D"sv, "application/wasm"),

    Signature{Rule::kText, {}, kText},
};

static_assert(
    [] {
        for (const Signature& signature : kSignatures) {
            if (signature.rule == Rule::kMaskedPrefix &&
                signature.mask.size() != signature.pattern.size()) {
                return false;
            }
        }
        return true;
    }(),
    "every mask covers its whole pattern");

bool isWhitespace(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool isBinaryDataByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool matchesHtmlTag(std::string_view data, std::string_view tag) {
    if (data.size() < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        if (tag[i] >= 'A' && tag[i] <= 'Z') c &= 0xDF;  // folds ASCII letters to upper case
        if (c != static_cast<unsigned char>(tag[i])) return false;
    }
    const char terminator = data[tag.size()];
    return terminator == ' ' || terminator == '>';
}

bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
    if (data.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const auto masked =
            static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i]);
        if (masked != static_cast<unsigned char>(pattern[i])) return false;
    }
    return true;
}

std::uint32_t bigEndian32(std::string_view data) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(data[i]);
    return value;
}

// The box size comes first and must lie within the sniffed bytes; the brands follow
// "ftyp" in four-byte slots, of which the one at offset 12 is the minor version.
bool matchesMp4(std::string_view data) {
    if (data.size() < 12) return false;
    const std::uint32_t boxSize = bigEndian32(data);
    if (data.size() < boxSize || boxSize % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    for (std::size_t offset = 8; offset < boxSize; offset += 4) {
        if (offset == 12) continue;
        if (data.substr(offset, 3) == "mp4") return true;
    }
    return false;
}

bool matchesText(std::string_view data) {
    for (const char c : data) {
        if (isBinaryDataByte(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool matches(const Signature& signature, std::string_view data, std::string_view afterSpace) {
    switch (signature.rule) {
        case Rule::kHtmlTag:
            return matchesHtmlTag(afterSpace, signature.pattern);
        case Rule::kPrefixAfterSpace:
            return afterSpace.starts_with(signature.pattern);
        case Rule::kPrefix:
            return data.starts_with(signature.pattern);
        case Rule::kMaskedPrefix:
            return matchesMasked(data, signature.pattern, signature.mask);
        case Rule::kMp4:
            return matchesMp4(data);
        case Rule::kText:
            return matchesText(afterSpace);
    }
    return false;
}

}  // namespace

std::string_view detectContentType(std::string_view body) {
    const std::string_view data = body.substr(0, kSniffLength);
    std::size_t firstNonSpace = 0;
    while (firstNonSpace < data.size() &&
           isWhitespace(static_cast<unsigned char>(data[firstNonSpace]))) {
        ++firstNonSpace;
    }
    const std::string_view afterSpace = data.substr(firstNonSpace);
    for (const Signature& signature : kSignatures) {
        if (matches(signature, data, afterSpace)) return signature.contentType;
    }
    return "application/octet-stream";
}

}  // namespace quillmere::http
