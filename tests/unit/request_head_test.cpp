#include "http/request_head.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <string>

namespace quillmere::http {
namespace {

Result<Request> read(const std::string& head) {
    boost::beast::http::request_parser<boost::beast::http::empty_body> parser;
    parser.eager(false);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(head), ec);
    EXPECT_FALSE(ec && ec != boost::beast::http::error::need_more) << ec.message();
    bool hasBody = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
    return readRequestHead(parser.get().base(), parser.chunked(), hasBody);
}

TEST(RequestHead, RefusesMissingOrRepeatedHost) {
    struct Case {
        std::string head;
        std::string error;
    };
    for (const auto& c : {
             Case{"GET / HTTP/1.1\r\n\r\n", "missing required Host header"},
             Case{"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "too many Host headers"},
             Case{"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "malformed Host header"},
             Case{"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", ""},
         }) {
        auto request = read(c.head);
        ASSERT_FALSE(request) << c.head;
        EXPECT_EQ(request.error(), c.error) << c.head;
    }
    auto old = read("GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->host, "");
}

TEST(RequestHead, TakesHostPathAndQueryAsReceived) {
    auto plain =
        read("GET /v2/%61uth?scope=a%3Ab&x HTTP/1.1\r\nHost: Docker.Example.com:8080\r\n\r\n");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host, "Docker.Example.com:8080");
    EXPECT_EQ(plain->path, "/v2/auth");
    EXPECT_EQ(plain->rawQuery, "scope=a%3Ab&x");
    EXPECT_FALSE(plain->headers.has("Host"));

    auto absolute = read("GET http://abs.example.com/v2/ HTTP/1.1\r\nHost: other\r\n\r\n");
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->host, "abs.example.com");
    EXPECT_EQ(absolute->path, "/v2/");

    auto bare = read("GET http://abs.example.com HTTP/1.1\r\nHost: other\r\n\r\n");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->absoluteWithoutPath);

    auto asterisk = read("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(asterisk);
    EXPECT_TRUE(asterisk->asterisk);
}

TEST(RequestHead, NormalisesHeaderSet) {
    auto request = read(
        "PUT /x HTTP/1.1\r\nhost: a\r\nx-custom-NAME: 1\r\nx-custom-name: 2\r\n"
        "Pragma: no-cache\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_TRUE(request);
    auto* values = request->headers.values("X-Custom-Name");
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(*values, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(request->headers.get("Cache-Control"), "no-cache");
    EXPECT_FALSE(request->headers.has("Transfer-Encoding"));
    EXPECT_TRUE(request->hasBody);
    EXPECT_TRUE(request->expectContinue);

    auto sized =
        read("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->headers.get("Content-Length"), "0");
    EXPECT_FALSE(sized->hasBody);
    EXPECT_FALSE(sized->keepAlive);
}

}  // namespace
}  // namespace quillmere::http
