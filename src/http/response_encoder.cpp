/*
 * Encodes a handler's reply as HTTP/1.x bytes. Body writes are held in a 2048-byte buffer until it
 * overflows or the handler finishes. At that point writeHead fixes the framing once, choosing
 * Content-Length, chunking or a close-delimited body. Every later write goes through frame, which
 * counts the bytes, cuts them at a declared length and adds chunk-size lines. finish and abort
 * both flush what is still buffered, but only finish sends the closing chunk; closeAfter_ records
 * whether the connection must close once the reply is out.
 */
#include "http/response_encoder.hpp"

#include <charconv>
#include <ctime>
#include <utility>
#include <vector>

#include "http/sniff.hpp"

namespace quillmere::http {
namespace {

bool bodyAllowedForStatus(int code) {
    // Replies with a 1xx, 204 or 304 status carry no body, so writeHead drops their length and
    // frame passes none of their bytes.
    return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

bool validFieldName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        // Rejects control bytes, space, DEL, non-ASCII bytes and separator characters; writeHead
        // skips a field with such a name entirely.
        if (c <= 0x20 || c >= 0x7f ||
            std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// A raw CR or LF in a value would split the head, so each becomes a space.
std::string_view cleanValue(std::string_view value, std::string& scratch) {
    scratch.assign(value);
    for (char& c : scratch) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    // The returned view points into scratch, so it stays valid only until the next call reuses
    // that buffer.
    std::string_view v = scratch;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

std::optional<std::uint64_t> parseLength(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects empty text, signs, trailing bytes and values beyond 64 bits: "12" gives 12, while
    // "12abc" and "-1" give nothing.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

ResponseEncoder::ResponseEncoder(bool headRequest, int version, bool keepAlive)
    : headRequest_(headRequest), version_(version), keepAlive_(keepAlive) {}

void ResponseEncoder::setStatus(int code) {
    if (code > 0 && !headSent_) status_ = code;
}

bool ResponseEncoder::write(std::string_view data, Wire& wire) {
    if (finished_) return false;
    if (!headSent_) {
        // Until the head goes out, writes only accumulate. With 2000 bytes held, a 40-byte write
        // still fits, while a 100-byte one (2100 > 2048) forces the head out with all 2100 bytes
        // as its first bytes.
        if (buffer_.size() + data.size() <= kBufferSize) {
            buffer_.append(data);
            return true;
        }
        std::string pending = std::exchange(buffer_, {});
        pending.append(data);
        // handlerDone is false, so no Content-Length is derived from these bytes. Unless the
        // handler declared a length, the body is chunked on HTTP/1.1 and close-delimited on
        // HTTP/1.0.
        writeHead(pending, false, wire.bytes);
        appendBody(pending, wire.bytes);
        return !contentLength_ || written_ <= *contentLength_;
    }
    // Once the head is out, only a chunk-size line is added to wire.bytes; the data itself goes
    // out through the body view.
    wire.body = frame(data, wire.bytes, wire.trailer);
    // A shorter body means frame cut the data at the declared length. HEAD and bodiless replies
    // send no body bytes at all, and that is not counted as a loss.
    return wire.body.size() == data.size() || headRequest_ || !bodyAllowed_;
}

std::string_view ResponseEncoder::frame(std::string_view data, std::string& prefix,
                                        std::string_view& trailer) {
    if (headRequest_ || !bodyAllowed_) return {};
    if (contentLength_) {
        // min keeps room at zero once the limit is reached. With a length of 10, 8 bytes written
        // and 5 offered, room is 2, so only 2 bytes pass.
        auto room = *contentLength_ - std::min(written_, *contentLength_);
        if (data.size() > room) data = data.substr(0, room);
    }
    written_ += data.size();
    // An empty write gets no chunk line, because a zero-size chunk would end the chunked body
    // early.
    if (chunked_ && !data.empty()) {
        char size[20];
        // Chunk sizes are hexadecimal: 300 bytes give the size line "12c". Twenty chars hold any
        // 64-bit value in hex.
        auto [end, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
        prefix.append(size, end).append("\r\n");
        trailer = "\r\n";
    }
    return data;
}

void ResponseEncoder::appendBody(std::string_view data, std::string& out) {
    std::string_view trailer;
    out.append(frame(data, out, trailer)).append(trailer);
}

void ResponseEncoder::finish(std::string& out) {
    if (finished_) return;
    if (!headSent_) {
        std::string pending = std::exchange(buffer_, {});
        // handlerDone is true, so a body that fit in the buffer gets an exact length: a 12-byte
        // reply goes out with Content-Length: 12 and no chunking.
        writeHead(pending, true, out);
        appendBody(pending, out);
    }
    finished_ = true;
    if (chunked_) out.append("0\r\n\r\n");
    // A body shorter than its declared Content-Length leaves the client waiting for bytes that
    // will not come, so the connection closes after the reply.
    if (contentLength_ && written_ != *contentLength_ && !headRequest_ && bodyAllowed_) {
        closeAfter_ = true;
    }
}

void ResponseEncoder::abort(std::string& out) {
    if (finished_) return;
    if (!headSent_) {
        std::string pending = std::exchange(buffer_, {});
        // As in write's overflow path, the head is written with handlerDone false. A reply with no
        // declared length is therefore chunked on HTTP/1.1 and left without its closing chunk.
        writeHead(pending, false, out);
        appendBody(pending, out);
    }
    finished_ = true;
    closeAfter_ = true;
}

void ResponseEncoder::writeHead(std::string_view firstBytes, bool handlerDone, std::string& out) {
    headSent_ = true;
    if (status_ == 0) status_ = 200;
    bodyAllowed_ = bodyAllowedForStatus(status_);
    // Framing is chosen only here, so any Transfer-Encoding the handler set is discarded.
    header_.remove("Transfer-Encoding");

    if (header_.has("Content-Length")) {
        contentLength_ = parseLength(header_.get("Content-Length"));
        // An unparsable length is removed rather than sent, and the reply falls back to a derived
        // length or to chunking.
        if (!contentLength_) header_.remove("Content-Length");
    }

    std::string contentType, date, length, connection, transferEncoding;
    if (bodyAllowed_) {
        // Sniffing needs some body bytes. It is skipped when a Content-Encoding is set, because
        // the encoded bytes would not show the real type.
        if (!header_.has("Content-Type") && header_.get("Content-Encoding").empty() &&
            !firstBytes.empty()) {
            contentType = std::string(detectContentType(firstBytes));
        }
    } else {
        if (status_ == 304) header_.remove("Content-Type");
        header_.remove("Content-Length");
        contentLength_.reset();
    }
    if (!header_.has("Date")) date = httpDate();
    // A HEAD handler that wrote nothing gets no Content-Length, so an empty buffer is not
    // announced as a zero-length body.
    if (handlerDone && bodyAllowed_ && !contentLength_ && (!headRequest_ || !firstBytes.empty())) {
        contentLength_ = firstBytes.size();
        length = std::to_string(firstBytes.size());
    }

    // Starts from the keepAlive flag given to the constructor, a requireClose call, or the
    // handler's own Connection: close; the framing choice below can still force a close.
    closeAfter_ = !keepAlive_ || forceClose_ || hasToken(header_.get("Connection"), "close");
    bool hasBody = !headRequest_ && bodyAllowed_;
    if (hasBody && !contentLength_) {
        if (version_ >= 11) {
            chunked_ = true;
            transferEncoding = "chunked";
        } else {
            closeAfter_ = true;
        }
    }
    // An HTTP/1.0 client keeps the connection only when told to, and only a known length lets it
    // find where the reply ends.
    if (version_ < 11 && !closeAfter_ && contentLength_) {
        connection = "keep-alive";
    }
    // Any other Connection value the handler set is replaced by close; one that already lists
    // close is left as it is.
    if (closeAfter_ && version_ >= 11 && !hasToken(header_.get("Connection"), "close")) {
        header_.remove("Connection");
        connection = "close";
    }

    auto text = statusText(status_);
    out.append(version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ")
        .append(std::to_string(status_))
        .append(" ");
    if (text.empty()) {
        // Unknown codes get a generated phrase, so 599 goes out as "HTTP/1.1 599 status code 599".
        out.append("status code ").append(std::to_string(status_));
    } else {
        out.append(text);
    }
    out.append("\r\n");
    std::string scratch;
    for (const auto& [name, values] : header_) {
        if (!validFieldName(name)) continue;
        for (const auto& value : values) appendField(out, name, cleanValue(value, scratch));
    }
    if (!contentType.empty()) appendField(out, "Content-Type", contentType);
    if (!connection.empty()) appendField(out, "Connection", connection);
    if (!transferEncoding.empty()) appendField(out, "Transfer-Encoding", transferEncoding);
    if (!date.empty()) appendField(out, "Date", date);
    if (!length.empty()) appendField(out, "Content-Length", length);
    out.append("\r\n");
}

std::string httpDate() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[40];
    auto n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(text, n);
}

std::string_view statusText(int code) {
    switch (code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

}  // namespace quillmere::http
