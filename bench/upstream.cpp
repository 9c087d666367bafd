// A deliberately small, single-threaded HTTP/1.1 origin for the benchmarks. It must
// never be the bottleneck, so it is an epoll loop that generates and discards bodies
// without copying them anywhere.
//
//   GET|HEAD /bytes/N   200, Content-Length N, N bytes of a fixed pseudo-random pattern
//   PUT|POST /any/path  reads the body (Content-Length or chunked), answers 201
//                       "received N"; honours "Expect: 100-continue"
//   PUT|POST /stall/MS  the same, but stops reading for MS milliseconds after the head,
//                       so a proxy in front of it has to hold back its client
//   GET /stats          counters since start, for the harness
//   anything else       200 "ok"
//
// Usage: upstream PORT   (0 picks a free port; the port is printed on stdout)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// Length of the generated body pattern: 1<<20 = 1,048,576 bytes, replayed cyclically for /bytes/N
// bodies of any size.
constexpr std::size_t kPatternSize = 1 << 20;
// Upper bound on one send() of generated body bytes, so a single call never hands the kernel more
// than 256 KiB.
constexpr std::size_t kMaxSend = 256 * 1024;
// A request head that grows past this (64 KiB) without its blank line makes feed() drop the
// connection.
constexpr std::size_t kMaxHead = 64 * 1024;

// Filled once in main() before the loop starts; flush() sends slices of it in place, so it must
// not be resized afterwards.
std::vector<char> pattern;

// Totals reported by GET /stats; open is the current count, raised on accept and lowered in
// closeConn, while the others only grow, with requests counting every reply started, uploads
// included.
struct Stats {
    std::uint64_t connections = 0;
    std::uint64_t open = 0;
    std::uint64_t requests = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t bytesSent = 0;
};
Stats stats;

// Head collects a request head, Body consumes a request body, and Write means a reply is pending
// while further input is only buffered.
enum class Phase { Head, Body, Write };
// Chunked-body parser state: reading a hex size line, reading chunk data, skipping the line end
// after the data, or reading trailer lines after the zero-size chunk.
enum class Chunk { Size, Data, DataEnd, Trailer };

struct Conn {
    int fd = -1;
    Phase phase = Phase::Head;
    std::string in;  // unparsed input: the head so far, or pipelined requests
    bool keepAlive = true;
    // request body
    bool chunked = false;
    Chunk chunk = Chunk::Size;
    // Partial chunk-size or trailer line carried across reads, capped at 4096 bytes.
    std::string line;
    // Bytes still expected, either of the whole Content-Length body or of the current chunk.
    std::uint64_t remaining = 0;
    // Body bytes taken for this request so far, reported back in the 201 reply.
    std::uint64_t received = 0;
    std::int64_t stallUntil = 0;  // ms on the steady clock, 0 when not stalled
    // reply
    std::string out;
    std::size_t outOffset = 0;
    std::uint64_t generated = 0;  // body bytes still to generate
    // Generated body bytes already sent; taken modulo kPatternSize it is the read offset into
    // pattern.
    std::uint64_t generatedSent = 0;
    // Event mask currently registered with epoll, letting watch() skip redundant epoll_ctl calls.
    std::uint32_t events = 0;
};

// Keyed by socket descriptor; closeConn erases the entry, so a Conn reference must not be used
// once its connection is closed.
std::unordered_map<int, Conn> conns;
int epfd = -1;

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Case-insensitive substring test, so both "gzip, Chunked" and "Keep-Alive" match their lowercase
// needles.
bool icontains(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        if (iequals(haystack.substr(i, needle.size()), needle)) return true;
    }
    return false;
}

// Strips spaces and tabs on the left and also a trailing CR on the right, so lines split only at
// LF still parse.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// Parses leading digits in the given base; no digits or an out-of-range value leaves 0, so "abc"
// and an overflowing length both read as 0, while "12x" reads as 12.
std::uint64_t parseNumber(std::string_view s, int base = 10) {
    std::uint64_t value = 0;
    std::from_chars(s.data(), s.data() + s.size(), value, base);
    return value;
}

// Registers only the direction the connection can use now: output while a reply is pending, input
// otherwise, and neither while a stall is in force, so a stalled socket waits for resumeStalled,
// driven by the epoll timeout.
void watch(Conn& c) {
    std::uint32_t wanted = 0;
    if (c.phase == Phase::Write) {
        wanted = EPOLLOUT;
    } else if (c.stallUntil == 0) {
        wanted = EPOLLIN;
    }
    if (wanted == c.events) return;
    epoll_event ev{};
    ev.events = wanted;
    ev.data.fd = c.fd;
    epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
    c.events = wanted;
}

// Deregisters before closing, since the descriptor number may be handed out again by the next
// accept.
void closeConn(int fd) {
    epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    conns.erase(fd);
    --stats.open;
}

// Builds the status line and headers into out, followed by body unless this is a HEAD reply; a
// nonzero generated takes over Content-Length and is streamed from pattern by flush(). Example:
// /bytes/5000 gives Content-Length: 5000, no body in out, and generated = 5000.
void startReply(Conn& c, std::string_view status, std::string_view type, std::string_view body,
                std::uint64_t generated, bool head) {
    c.out = "HTTP/1.1 ";
    c.out.append(status).append("\r\nContent-Type: ").append(type);
    c.out.append("\r\nContent-Length: ")
        .append(std::to_string(generated ? generated : body.size()));
    // HTTP/1.0 requests and Connection: close get this header, and flush() closes the socket after
    // the reply.
    if (!c.keepAlive) c.out.append("\r\nConnection: close");
    c.out.append("\r\n\r\n");
    if (!head) c.out.append(body);
    c.outOffset = 0;
    // HEAD keeps the advertised length but sends no generated bytes.
    c.generated = head ? 0 : generated;
    c.generatedSent = 0;
    c.phase = Phase::Write;
    ++stats.requests;
}

void finishBody(Conn& c) {
    std::string body = "received " + std::to_string(c.received) + "\n";
    startReply(c, "201 Created", "text/plain", body, 0, false);
}

// Parses one request head (without the blank line) and moves the connection on.
void handleHead(Conn& c, std::string_view head) {
    auto lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    // Example: "GET /bytes/10 HTTP/1.1" gives sp1 = 3 and sp2 = 13, so method "GET", target
    // "/bytes/10" and version "HTTP/1.1".
    auto sp1 = requestLine.find(' ');
    auto sp2 = requestLine.rfind(' ');
    std::string method(requestLine.substr(0, sp1));
    // With a single space, or none, sp1 equals sp2 and the target defaults to "/".
    std::string target =
        sp1 == sp2 ? std::string("/") : std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view version = sp2 == std::string_view::npos ? "" : requestLine.substr(sp2 + 1);
    // HTTP/1.0 defaults to closing; a Connection header below may override it either way.
    c.keepAlive = version != "HTTP/1.0";
    c.chunked = false;
    c.remaining = 0;
    c.received = 0;
    bool expectContinue = false;
    // Header fields are split at CRLF; a line without a colon is skipped, and a repeated field
    // keeps its last value.
    std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        std::string_view field = rest.substr(0, end);
        rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
        auto colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = field.substr(0, colon);
        std::string_view value = trim(field.substr(colon + 1));
        if (iequals(name, "Content-Length")) {
            c.remaining = parseNumber(value);
        } else if (iequals(name, "Transfer-Encoding")) {
            c.chunked = icontains(value, "chunked");
        } else if (iequals(name, "Expect")) {
            expectContinue = icontains(value, "100-continue");
        } else if (iequals(name, "Connection")) {
            if (icontains(value, "close")) c.keepAlive = false;
            // Checked after close, so a value naming both keeps the connection open.
            if (icontains(value, "keep-alive")) c.keepAlive = true;
        }
    }
    bool upload = method == "PUT" || method == "POST" || method == "PATCH";
    // Any of these makes the request an upload, even a GET with a body; an upload with neither
    // length nor chunked framing has an empty body and is answered at once below.
    if (upload || c.chunked || c.remaining > 0) {
        // The interim 100 reply goes out before any body is read, so a client waiting on it starts
        // sending.
        if (expectContinue) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            // Tiny and sent on an idle socket, so it cannot meet a full buffer.
            (void)!send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
        }
        if (target.starts_with("/stall/")) {
            // Example: "/stall/250" stops reading for 250 ms; meanwhile feed() only buffers, and
            // resumeStalled clears the deadline.
            c.stallUntil = nowMs() + static_cast<std::int64_t>(parseNumber(target.substr(7)));
        }
        c.chunk = Chunk::Size;
        c.line.clear();
        c.phase = Phase::Body;
        if (!c.chunked && c.remaining == 0) finishBody(c);
        return;
    }
    bool isHead = method == "HEAD";
    if (target.starts_with("/bytes/")) {
        // An unparsable or zero count gives an empty 200 body, as Content-Length then falls back
        // to the empty body's size.
        std::uint64_t n = parseNumber(std::string_view(target).substr(7));
        startReply(c, "200 OK", "application/octet-stream", "", n, isHead);
    } else if (target == "/stats") {
        std::string body = "connections=" + std::to_string(stats.connections) +
                           " open=" + std::to_string(stats.open) +
                           " requests=" + std::to_string(stats.requests) +
                           " received=" + std::to_string(stats.bytesReceived) +
                           " sent=" + std::to_string(stats.bytesSent) + "\n";
        startReply(c, "200 OK", "text/plain", body, 0, isHead);
    } else {
        startReply(c, "200 OK", "text/plain", "ok\n", 0, isHead);
    }
}

// Consumes request bytes; returns false when the connection must be dropped.
bool feed(Conn& c, const char* p, std::size_t n) {
    // Loops because one read may hold the end of a head, a body and further requests.
    while (n > 0) {
        // While a reply is pending or the body is stalled, input is kept raw in in and fed again
        // later by flush() or resumeStalled().
        if (c.phase == Phase::Write || c.stallUntil != 0) {
            c.in.append(p, n);  // pipelined or held back: parse once the reply is out
            return true;
        }
        if (c.phase == Phase::Head) {
            std::size_t before = c.in.size();
            c.in.append(p, n);
            // Restarts the search three bytes back so a terminator split across reads is found:
            // with "\r\n\r" already buffered and "\n" arriving, the match starts at before - 3.
            std::size_t searchFrom = before >= 3 ? before - 3 : 0;
            auto end = c.in.find("\r\n\r\n", searchFrom);
            // No complete head yet: keep waiting unless it has grown past kMaxHead.
            if (end == std::string::npos) return c.in.size() <= kMaxHead;
            std::string rest = c.in.substr(end + 4);
            std::string head = c.in.substr(0, end);
            c.in.clear();
            handleHead(c, head);
            // Bytes after the head go back through feed, which hands them to the body or, if
            // handleHead already started a reply, buffers them.
            return feed(c, rest.data(), rest.size());
        }
        // Phase::Body
        if (!c.chunked) {
            // Takes no more than the declared length; surplus bytes stay in p, and the next loop
            // pass buffers them as a pipelined request once finishBody has switched to Write.
            std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n, c.remaining));
            c.received += m;
            c.remaining -= m;
            stats.bytesReceived += m;
            p += m;
            n -= m;
            if (c.remaining == 0) finishBody(c);
            continue;
        }
        switch (c.chunk) {
            case Chunk::Size:
            case Chunk::Trailer: {
                const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
                std::size_t take = nl ? static_cast<std::size_t>(nl - p) + 1 : n;
                c.line.append(p, take);
                p += take;
                n -= take;
                // A size or trailer line over 4096 bytes drops the connection.
                if (c.line.size() > 4096) return false;
                if (!nl) break;
                // Drops the LF; trim removes a CR before it.
                std::string_view line = trim(std::string_view(c.line).substr(0, c.line.size() - 1));
                if (c.chunk == Chunk::Size) {
                    auto semi = line.find(';');
                    // Chunk extensions after ';' are ignored: "1a;x=y" gives 26 bytes of data.
                    c.remaining = parseNumber(trim(line.substr(0, semi)), 16);
                    // A zero size ends the data; trailer lines follow until an empty one.
                    c.chunk = c.remaining == 0 ? Chunk::Trailer : Chunk::Data;
                } else if (line.empty()) {
                    c.chunk = Chunk::Size;
                    finishBody(c);
                }
                c.line.clear();
                break;
            }
            case Chunk::Data: {
                std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n, c.remaining));
                c.received += m;
                c.remaining -= m;
                stats.bytesReceived += m;
                p += m;
                n -= m;
                if (c.remaining == 0) c.chunk = Chunk::DataEnd;
                break;
            }
            case Chunk::DataEnd: {
                // The CRLF after the data; the size line that follows tolerates
                // a lone LF, so only skip the bytes actually present.
                const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
                if (!nl) {
                    p += n;
                    n = 0;
                    break;
                }
                // Skips through the LF; when a read ends between CR and LF, the CR is discarded
                // above and the LF at the start of the next read ends this state.
                n -= static_cast<std::size_t>(nl - p) + 1;
                p = nl + 1;
                c.chunk = Chunk::Size;
                break;
            }
        }
    }
    return true;
}

// Sends what it can; returns false when the connection must be dropped.
bool flush(Conn& c) {
    // Sends the head bytes in out first, then the generated body, then turns back to reading; the
    // loop repeats while replayed pipelined input produces another reply.
    while (c.phase == Phase::Write) {
        if (c.outOffset < c.out.size()) {
            ssize_t w =
                send(c.fd, c.out.data() + c.outOffset, c.out.size() - c.outOffset, MSG_NOSIGNAL);
            // EAGAIN means the socket buffer is full, so the connection is kept and waits for
            // EPOLLOUT; any other error drops it.
            if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            c.outOffset += static_cast<std::size_t>(w);
            stats.bytesSent += static_cast<std::uint64_t>(w);
            continue;
        }
        if (c.generated > 0) {
            // Example: with generatedSent = 1,000,000 the offset is 1,000,000 and at most 48,576
            // bytes go out before the next pass wraps to offset 0.
            std::size_t offset = c.generatedSent % kPatternSize;
            std::size_t len = std::min<std::size_t>(kPatternSize - offset, kMaxSend);
            len = static_cast<std::size_t>(std::min<std::uint64_t>(len, c.generated));
            ssize_t w = send(c.fd, pattern.data() + offset, len, MSG_NOSIGNAL);
            if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            c.generated -= static_cast<std::uint64_t>(w);
            c.generatedSent += static_cast<std::uint64_t>(w);
            stats.bytesSent += static_cast<std::uint64_t>(w);
            continue;
        }
        // Reply done on a non-persistent connection: false makes the caller close it.
        if (!c.keepAlive) return false;
        c.out.clear();
        c.phase = Phase::Head;
        std::string pending;
        // Pipelined requests buffered during the reply are parsed now; swapping first leaves in
        // empty for feed to refill.
        pending.swap(c.in);
        if (!feed(c, pending.data(), pending.size())) return false;
    }
    return true;
}

void onReadable(Conn& c) {
    // Reads at most 16 times 64 KiB per wake-up so one busy client cannot hold up the rest of the
    // loop.
    char buf[64 * 1024];
    for (int round = 0; round < 16; ++round) {
        ssize_t r = recv(c.fd, buf, sizeof buf, 0);
        // A zero read is the peer closing; errors other than would-block also close.
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            closeConn(c.fd);
            return;
        }
        if (r < 0) break;
        if (!feed(c, buf, static_cast<std::size_t>(r)) || !flush(c)) {
            closeConn(c.fd);
            return;
        }
        // Stops reading once a reply is pending or a stall begins, leaving further bytes in the
        // kernel so the sender is held back.
        if (c.phase == Phase::Write || c.stallUntil != 0) break;
    }
    // Epoll is level-triggered here, so data left unread is reported again on the next wait.
    watch(c);
}

void resumeStalled(std::int64_t now) {
    // Due descriptors are collected first because feeding, flushing and closing may erase entries
    // from conns during the walk.
    std::vector<int> due;
    for (auto& [fd, c] : conns) {
        if (c.stallUntil != 0 && c.stallUntil <= now) due.push_back(fd);
    }
    for (int fd : due) {
        Conn& c = conns[fd];
        // Cleared before feeding, since feed only buffers while stallUntil is nonzero.
        c.stallUntil = 0;
        std::string pending;
        pending.swap(c.in);
        if (!feed(c, pending.data(), pending.size()) || !flush(c)) {
            closeConn(fd);
            continue;
        }
        watch(c);
    }
}

int nextTimeout(std::int64_t now) {
    // Wakes at least once a second, sooner for the nearest stall deadline; an overdue one gives 0
    // so epoll_wait returns at once.
    std::int64_t wait = 1000;
    for (auto& [fd, c] : conns) {
        if (c.stallUntil != 0) wait = std::min(wait, std::max<std::int64_t>(0, c.stallUntil - now));
    }
    return static_cast<int>(wait);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    // Writes to a closed peer must fail with EPIPE rather than end the process; every send here
    // also passes MSG_NOSIGNAL.
    signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    // Raises the soft descriptor limit to the hard limit so many concurrent benchmark connections
    // can be accepted.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    pattern.resize(kPatternSize);
    // Xorshift generator from a fixed seed, keeping the top byte of each state, so every run
    // yields the same pattern.
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (auto& byte : pattern) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        byte = static_cast<char>(x >> 56);
    }

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 4096) != 0) {
        std::perror("listen");
        return 1;
    }
    socklen_t len = sizeof addr;
    // Reads back the bound port, which matters when PORT is 0; the harness reads it from stdout,
    // hence the flush.
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("%d\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    epfd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    epoll_ctl(epfd, EPOLL_CTL_ADD, listener, &ev);

    std::vector<epoll_event> events(256);
    for (;;) {
        int n =
            epoll_wait(epfd, events.data(), static_cast<int>(events.size()), nextTimeout(nowMs()));
        if (n < 0 && errno != EINTR) {
            std::perror("epoll_wait");
            return 1;
        }
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == listener) {
                // Accepts up to 64 connections per wake-up; the listener stays readable if more
                // are waiting.
                for (int k = 0; k < 64; ++k) {
                    int cfd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (cfd < 0) break;
                    setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    Conn& c = conns[cfd];
                    c.fd = cfd;
                    c.events = EPOLLIN;
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = cfd;
                    epoll_ctl(epfd, EPOLL_CTL_ADD, cfd, &cev);
                    ++stats.connections;
                    ++stats.open;
                }
                continue;
            }
            auto it = conns.find(fd);
            // The connection may have been closed earlier in this batch of events.
            if (it == conns.end()) continue;
            Conn& c = it->second;
            // A pending reply only needs write readiness; otherwise the event means input or
            // hang-up, which onReadable handles through recv.
            if (c.phase == Phase::Write) {
                if (events[i].events & (EPOLLERR | EPOLLHUP)) {
                    closeConn(fd);
                    continue;
                }
                if (!flush(c)) {
                    closeConn(fd);
                    continue;
                }
                watch(c);
            } else {
                onReadable(c);
            }
        }
        // Runs after every wake-up, whether it came from events or from the timeout.
        resumeStalled(nowMs());
    }
}
