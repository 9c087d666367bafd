#include "http/response_encoder.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::http {
namespace {

// Appends to `out` the bytes that one write puts on the wire.
void write(ResponseEncoder& encoder, std::string_view data, std::string& out) {
    ResponseEncoder::Wire wire;
    encoder.write(data, wire);
    out.append(wire.bytes).append(wire.body).append(wire.trailer);
}

struct Wire {
    std::string bytes;
    bool closeAfter;
};

Wire encode(bool head, int version, bool keepAlive, int status,
            std::initializer_list<std::pair<const char*, const char*>> headers,
            std::initializer_list<std::string> writes) {
    ResponseEncoder encoder(head, version, keepAlive);
    for (auto [name, value] : headers) encoder.header().add(name, value);
    encoder.setStatus(status);
    std::string out;
    for (const auto& data : writes) write(encoder, data, out);
    encoder.finish(out);
    return {out, encoder.closeAfter()};
}

bool hasLine(const std::string& wire, const std::string& line) {
    auto headEnd = wire.find("\r\n\r\n");
    return wire.substr(0, headEnd + 2).find("\r\n" + line + "\r\n") != std::string::npos;
}

std::string body(const std::string& wire) {
    return wire.substr(wire.find("\r\n\r\n") + 4);
}

TEST(ResponseEncoder, FramesBodyByWhetherItFitsTheBuffer) {
    std::string small(ResponseEncoder::kBufferSize, 'a');
    auto fits = encode(false, 11, true, 200, {}, {small});
    EXPECT_TRUE(hasLine(fits.bytes, "Content-Length: 2048"));
    EXPECT_EQ(body(fits.bytes), small);
    EXPECT_FALSE(fits.closeAfter);

    auto overflows = encode(false, 11, true, 200, {}, {small, "b"});
    EXPECT_TRUE(hasLine(overflows.bytes, "Transfer-Encoding: chunked"));
    EXPECT_EQ(body(overflows.bytes), "801\r\n" + small + "b\r\n0\r\n\r\n");

    auto old = encode(false, 10, true, 200, {}, {small, "b"});
    EXPECT_FALSE(hasLine(old.bytes, "Transfer-Encoding: chunked"));
    EXPECT_TRUE(old.closeAfter) << "HTTP/1.0 without a length ends by closing";
}

TEST(ResponseEncoder, CompletesHeadOfEveryReply) {
    auto wire = encode(false, 11, true, 0, {}, {"{\"a\":1}"});
    EXPECT_EQ(wire.bytes.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_TRUE(hasLine(wire.bytes, "Content-Type: text/plain; charset=utf-8"));
    EXPECT_NE(wire.bytes.find("\r\nDate: "), std::string::npos);

    auto typed = encode(false, 11, true, 200, {{"Content-Encoding", "gzip"}}, {"\x1f\x8b"});
    EXPECT_EQ(typed.bytes.find("Content-Type"), std::string::npos)
        << "encoded bodies are not sniffed";

    auto empty = encode(false, 11, true, 204, {{"Content-Length", "5"}}, {});
    EXPECT_EQ(empty.bytes.find("Content-Length"), std::string::npos);
    EXPECT_EQ(empty.bytes.find("Content-Type"), std::string::npos);

    auto unknown = encode(false, 11, true, 599, {}, {});
    EXPECT_EQ(unknown.bytes.substr(0, 34), "HTTP/1.1 599 status code 599\r\nDate");
}

TEST(ResponseEncoder, HeadRepliesCarryNoBody) {
    auto relayed = encode(true, 11, true, 200, {{"Content-Length", "1000"}}, {});
    EXPECT_TRUE(hasLine(relayed.bytes, "Content-Length: 1000"));
    EXPECT_EQ(body(relayed.bytes), "");
    EXPECT_FALSE(relayed.closeAfter);

    auto written = encode(true, 11, true, 301, {}, {"hello"});
    EXPECT_TRUE(hasLine(written.bytes, "Content-Length: 5"));
    EXPECT_EQ(body(written.bytes), "");
}

TEST(ResponseEncoder, ShortBodyClosesTheConnection) {
    auto wire = encode(false, 11, true, 200, {{"Content-Length", "10"}}, {"12345"});
    EXPECT_TRUE(wire.closeAfter);
    auto exact = encode(false, 11, true, 200, {{"Content-Length", "5"}}, {"12345"});
    EXPECT_FALSE(exact.closeAfter);
}

TEST(ResponseEncoder, AbortLeavesChunkedBodyUnterminated) {
    ResponseEncoder encoder(false, 11, true);
    std::string out;
    write(encoder, std::string(3000, 'x'), out);
    encoder.abort(out);
    EXPECT_TRUE(encoder.closeAfter());
    EXPECT_EQ(out.find("0\r\n\r\n"), std::string::npos);
}

TEST(ResponseEncoder, NeverSplitsTheHead) {
    auto wire = encode(false, 11, true, 301, {{"Location", "/a\r\nSet-Cookie: x=1"}}, {});
    EXPECT_TRUE(hasLine(wire.bytes, "Location: /a  Set-Cookie: x=1"));
    EXPECT_FALSE(hasLine(wire.bytes, "Set-Cookie: x=1"));
}

TEST(ResponseEncoder, ConnectionHandling) {
    EXPECT_TRUE(hasLine(encode(false, 11, false, 200, {}, {"x"}).bytes, "Connection: close"));
    EXPECT_TRUE(encode(false, 11, true, 200, {{"Connection", "close"}}, {"x"}).closeAfter);
    auto keep10 = encode(false, 10, true, 200, {}, {"x"});
    EXPECT_TRUE(hasLine(keep10.bytes, "Connection: keep-alive"));
    EXPECT_EQ(keep10.bytes.substr(0, 9), "HTTP/1.0 ");
    EXPECT_FALSE(keep10.closeAfter);
}

}  // namespace
}  // namespace quillmere::http
