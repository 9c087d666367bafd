#include "http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::http {
namespace {

using namespace std::string_literals;

constexpr const char* kTextUtf8 = "text/plain; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kBinary = "application/octet-stream";

struct SniffCase {
    const char* name;
    std::string body;
    std::string expected;
};

class Sniffing : public testing::TestWithParam<SniffCase> {};

TEST_P(Sniffing, DetectsContentType) {
    EXPECT_EQ(detectContentType(GetParam().body), GetParam().expected);
}

std::string caseName(const testing::TestParamInfo<SniffCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Text, Sniffing,
    testing::Values(
        SniffCase{"Empty", "", kTextUtf8}, SniffCase{"WhiteSpaceOnly", " \t\r\n\x0c", kTextUtf8},
        SniffCase{"Json", R"({"routes":{"a.test":"<html>"}})", kTextUtf8},
        SniffCase{"PlainWithEscapeByte", "\x1b[31mred\x1b[0m\n", kTextUtf8},
        SniffCase{"Utf8Bom", "\xef\xbb\xbfhello", kTextUtf8},
        SniffCase{"Utf16BigEndianBom", "\xfe\xff\x00h"s, "text/plain; charset=utf-16be"},
        SniffCase{"Utf16LittleEndianBom", "\xff\xfeh\x00"s, "text/plain; charset=utf-16le"},
        SniffCase{"Utf16BomTooShort", "\xfe\xff", kTextUtf8},
        SniffCase{"NonAsciiText", "gr\xc3\xbc\xc3\x9f dich", kTextUtf8},
        SniffCase{"Nul", "hello\0"s, kBinary}, SniffCase{"VerticalTab", "a\x0b", kBinary},
        SniffCase{"ControlBytes", "\x01\x02\x03", kBinary},
        SniffCase{"BinaryAfterWhiteSpace", "  \x1f", kBinary}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Markup, Sniffing,
    testing::Values(SniffCase{"Html", "<html><body>hi</body></html>", kHtml},
                    SniffCase{"HtmlAfterWhiteSpace", " \t\r\n\x0c<HTML>", kHtml},
                    SniffCase{"HtmlAnyCase", "<HtMl lang=en>", kHtml},
                    SniffCase{"Doctype", "<!doctype html>\n<html>", kHtml},
                    SniffCase{"Comment", "<!-- note -->", kHtml},
                    SniffCase{"CommentNeedsTerminator", "<!---->", kTextUtf8},
                    SniffCase{"ShortTags", "<p>x</p>", kHtml},
                    SniffCase{"TagBWithSpace", "<b class=x>", kHtml},
                    SniffCase{"TagNeedsTerminator", "<htmlx>", kTextUtf8},
                    SniffCase{"TagWithNewline", "<html\n>", kTextUtf8},
                    SniffCase{"TagAtEnd", "<html", kTextUtf8},
                    SniffCase{"UnlistedTag", "<span>x</span>", kTextUtf8},
                    SniffCase{"Xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
                    SniffCase{"XmlAfterWhiteSpace", "\n\n<?xml", "text/xml; charset=utf-8"},
                    SniffCase{"XmlIsCaseSensitive", "<?XML", kTextUtf8},
                    SniffCase{"Pdf", "%PDF-1.7\n", "application/pdf"},
                    SniffCase{"PdfNotAfterWhiteSpace", " %PDF-1.7", kTextUtf8},
                    SniffCase{"PostScript", "%!PS-Adobe-3.0", "application/postscript"}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Images, Sniffing,
    testing::Values(SniffCase{"Icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
                    SniffCase{"Cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
                    SniffCase{"Bmp", "BM\x36\x00"s, "image/bmp"},
                    SniffCase{"Gif87", "GIF87a\x01\x00"s, "image/gif"},
                    SniffCase{"Gif89", "GIF89a", "image/gif"},
                    SniffCase{"Webp", "RIFF\x24\x10\x00\x00WEBPVP8 "s, "image/webp"},
                    SniffCase{"Png", "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"s, "image/png"},
                    SniffCase{"Jpeg", "\xff\xd8\xff\xe0\x00\x10JFIF"s, "image/jpeg"}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    AudioVideo, Sniffing,
    testing::Values(SniffCase{"Aiff",
                              "FORM\x00\x01\x02\x03"
                              "AIFF"s,
                              "audio/aiff"},
                    SniffCase{"Mp3", "ID3\x04\x00"s, "audio/mpeg"},
                    SniffCase{"Ogg", "OggS\x00\x02"s, "application/ogg"},
                    SniffCase{"Midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
                    SniffCase{"Avi",
                              "RIFF\xff\xff\xff\xff"
                              "AVI LIST"s,
                              "video/avi"},
                    SniffCase{"Wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
                    SniffCase{"Mp4",
                              "\x00\x00\x00\x18"
                              "ftypmp42\x00\x00\x00\x00mp42isom"s,
                              "video/mp4"},
                    SniffCase{"Mp4CompatibleBrand",
                              "\x00\x00\x00\x14"
                              "ftypisom\x00\x00\x02\x00mp41"s,
                              "video/mp4"},
                    SniffCase{"Mp4BrandOnlyAsMinorVersion",
                              "\x00\x00\x00\x10"
                              "ftypisommp41"s,
                              kBinary},
                    SniffCase{"Mp4BoxLongerThanBody",
                              "\x00\x00\x00\x20"
                              "ftypmp42\x00\x00\x00\x00"s,
                              kBinary},
                    SniffCase{"Mp4BoxSizeNotMultipleOfFour",
                              "\x00\x00\x00\x13"
                              "ftypmp42\x00\x00\x00\x00mp4"s,
                              kBinary},
                    SniffCase{"Webm", "\x1a\x45\xdf\xa3\x9f\x42"s, "video/webm"}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    FontsArchives, Sniffing,
    testing::Values(SniffCase{"EmbeddedOpenType", std::string(34, '\x01') + "LP",
                              "application/vnd.ms-fontobject"},
                    SniffCase{"TrueType", "\x00\x01\x00\x00\x00\x0e"s, "font/ttf"},
                    SniffCase{"OpenType", "OTTO\x00\x0b"s, "font/otf"},
                    SniffCase{"Collection", "ttcf\x00\x01"s, "font/collection"},
                    SniffCase{"Woff", "wOFF\x00\x01"s, "font/woff"},
                    SniffCase{"Woff2", "wOF2\x00\x01"s, "font/woff2"},
                    SniffCase{"Gzip", "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"s,
                              "application/x-gzip"},
                    SniffCase{"GzipOtherMethod", "\x1f\x8b\x07"s, kBinary},
                    SniffCase{"Zip", "PK\x03\x04\x14\x00"s, "application/zip"},
                    SniffCase{"Rar4", "Rar!\x1a\x07\x00\xcf"s, "application/x-rar-compressed"},
                    SniffCase{"Rar5", "Rar!\x1a\x07\x01\x00"s, "application/x-rar-compressed"},
                    SniffCase{"Wasm",
                              "\x00"
                              "asm\x01\x00\x00\x00"s,
                              "application/wasm"}),
    caseName);

TEST(Sniffing, LooksAtTheFirst512BytesOnly) {
    EXPECT_EQ(detectContentType(std::string(512, 'a') + '\0'), kTextUtf8);
    EXPECT_EQ(detectContentType(std::string(511, 'a') + '\0'), kBinary);
    EXPECT_EQ(detectContentType(std::string(600, ' ') + "<html>"), kTextUtf8);
    EXPECT_EQ(detectContentType(std::string(506, ' ') + "<html>"), kHtml);
    EXPECT_EQ(detectContentType(std::string(507, ' ') + "<html>"), kTextUtf8);
}

TEST(Sniffing, FirstMatchingRowWins) {
    // Plain words that begin like a signature are taken for that format, not for text.
    EXPECT_EQ(detectContentType("BMW 320i"), "image/bmp");
    EXPECT_EQ(detectContentType("ID3 tags"), "audio/mpeg");
    EXPECT_EQ(detectContentType("OTTO cycle"), "font/otf");
    // A byte order mark is no white space, so markup behind it is not seen.
    EXPECT_EQ(detectContentType("\xef\xbb\xbf<html>"), kTextUtf8);
    // The icon row comes before the font rows that also start with zero bytes.
    EXPECT_EQ(detectContentType(std::string(34, '\0') + "LP"), "application/vnd.ms-fontobject");
    EXPECT_EQ(detectContentType("\x00\x00\x01\x00"s + std::string(30, '\0') + "LP"),
              "image/x-icon");
}

}  // namespace
}  // namespace quillmere::http
