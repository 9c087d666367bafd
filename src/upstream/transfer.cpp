/*
 * Runs one HTTP exchange on a pooled curl easy handle and bridges curl's callbacks to coroutines
 * through one AsyncSignal. onHeader collects the head until the blank line of a non-interim
 * answer. onWrite holds one chunk of body for readSome, and onRead hands curl the step that
 * pumpUpload filled. Each side pauses curl while the other has not caught up, and updatePause
 * resumes it. The pool reports completion through onDone, while close and detach end an exchange
 * early. start and close call shared_from_this, so a Transfer must be owned by a shared_ptr.
 */
#include "upstream/transfer.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>

#include "upstream/pool.hpp"

namespace quillmere::upstream {

namespace asio = boost::asio;

namespace {
// Size of one upload step: each call to the body source gets a buffer of 32 KiB.
constexpr std::size_t kStep = 32 * 1024;

// Header lines arrive with their line ending, so trailing CR and LF are stripped along with
// blanks.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}
}  // namespace

Transfer::Transfer(Pool& pool)
    : pool_(pool),
      easy_(pool.takeHandle()),
      signal_(pool.io().get_executor()),
      abortDeadline_(pool.io()) {
    // Lets Pool::collectFinished find this Transfer from the easy handle.
    curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
    // curl writes its detailed message here, and failure() prefers it to the generic text for the
    // code.
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
}

Transfer::~Transfer() {
    // The handle must leave the multi before it goes back to the spare list for reset and reuse.
    detach();
    pool_.returnHandle(easy_);
    curl_slist_free_all(headerList_);
}

void Transfer::setHeaderList(curl_slist* list) {
    // curl uses the list in place, so the previous one is freed only when replaced and the last
    // one in the destructor.
    curl_slist_free_all(headerList_);
    headerList_ = list;
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
}

void Transfer::start(BodySource body) {
    // The read callback is always installed; without a body, sendEnded_ makes onRead report the
    // end at once.
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    if (body) {
        // The pump holds a shared_ptr, so the Transfer outlives the coroutine.
        asio::co_spawn(pool_.io(), pumpUpload(shared_from_this(), std::move(body)), asio::detached);
    } else {
        sendEnded_ = true;
    }
    active_ = true;
    pool_.add(*this);
}

void Transfer::close() {
    // close is idempotent, and its notify wakes any reader or pump so they see closed_.
    if (closed_) return;
    closed_ = true;
    signal_.notify();
    if (!active_) return;
    // An exchange ended from inside curl's own processing is torn down on the
    // wire; one merely removed from the pool would leave the upstream
    // sending. So let the callbacks refuse the next step, and remove it by
    // force only if none comes soon.
    dropConnectionWhenDone();
    receivePaused_ = sendPaused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
    if (!active_) return;
    // Fallback after 2 s: detach removes the handle by force. If onDone comes first it cancels
    // this timer, the wait gets an error code and nothing happens.
    abortDeadline_.expires_after(std::chrono::seconds(2));
    abortDeadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->detach();
    });
}

// This curl does not reset an abandoned HTTP/2 stream, so an exchange cut
// short takes its connection with it, once that connection's last stream is done.
void Transfer::dropConnectionWhenDone() {
    curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
}

// A transfer removed before curl finished counts as aborted with CURLE_ABORTED_BY_CALLBACK, unless
// a result was already recorded.
void Transfer::detach() {
    if (active_) {
        active_ = false;
        pool_.remove(*this);
    }
    if (!done_) {
        done_ = true;
        result_ = CURLE_ABORTED_BY_CALLBACK;
    }
    signal_.notify();
}

void Transfer::onDone(CURLcode result) {
    abortDeadline_.cancel();
    active_ = false;
    // The first recorded result wins, e.g. a detach that came before curl's completion.
    if (!done_) {
        done_ = true;
        result_ = result;
    }
    signal_.notify();
}

// The order matters: the upload's own reason first; then CURLE_OK, which can only mean the
// exchange ended without a usable head; then curl's buffer, then its generic text.
std::string Transfer::failure() const {
    if (!uploadFailure_.empty()) return uploadFailure_;
    if (result_ == CURLE_OK) return "malformed HTTP response";
    if (errorBuffer_[0] != '\0') return errorBuffer_;
    return curl_easy_strerror(result_);
}

void Transfer::refuseHttp2(std::string problem) {
    http2Problem_ = std::move(problem);
    // The prerequisite callback is installed only for exchanges that must refuse HTTP/2.
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Transfer::onConnected);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
}

// Runs once the connection is ready and before the request goes out: the only
// moment at which the negotiated protocol is known and nothing is sent yet.
int Transfer::onConnected(void* self, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(self);
    curl_tlssessioninfo* tls = nullptr;
    // Plain HTTP, another TLS backend or missing TLS details all let the request go out.
    if (curl_easy_getinfo(t.easy_, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || !tls ||
        tls->backend != CURLSSLBACKEND_OPENSSL || !tls->internals) {
        return CURL_PREREQFUNC_OK;
    }
    const unsigned char* protocol = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(static_cast<SSL*>(tls->internals), &protocol, &length);
    // With no ALPN result the pointer is null and the length is taken as 0, so the empty view
    // never equals "h2".
    if (std::string_view(reinterpret_cast<const char*>(protocol), protocol ? length : 0) != "h2") {
        return CURL_PREREQFUNC_OK;
    }
    // Stored as the upload failure so that failure() reports this problem rather than curl's abort
    // message.
    t.uploadFailure_ = t.http2Problem_;
    return CURL_PREREQFUNC_ABORT;
}

asio::awaitable<bool> Transfer::awaitHead() {
    while (!headReady_ && !done_) co_await signal_.wait();
    co_return headReady_;
}

asio::awaitable<Result<std::size_t>> Transfer::readSome(asio::mutable_buffer buffer) {
    for (;;) {
        // Example: a 40 KiB chunk read with a 16 KiB buffer gives 16, 16 and 8; the third read
        // empties it and resumes curl if onWrite had paused.
        if (receivedOffset_ < received_.size()) {
            std::size_t n = std::min(buffer.size(), received_.size() - receivedOffset_);
            std::memcpy(buffer.data(), received_.data() + receivedOffset_, n);
            receivedOffset_ += n;
            if (receivedOffset_ == received_.size()) {
                received_.clear();
                receivedOffset_ = 0;
                if (receivePaused_) {
                    receivePaused_ = false;
                    updatePause();
                }
            }
            co_return n;
        }
        // End or failure is reported only once every buffered byte has been handed out.
        if (done_) {
            if (result_ == CURLE_OK) co_return std::size_t{0};
            co_return Result<std::size_t>::failure(failure());
        }
        co_await signal_.wait();
    }
}

void Transfer::updatePause() {
    if (!active_) return;
    // Both directions go into one mask because each curl_easy_pause call sets the whole pause
    // state.
    int mask = (receivePaused_ ? CURLPAUSE_RECV : 0) | (sendPaused_ ? CURLPAUSE_SEND : 0);
    curl_easy_pause(easy_, mask);
}

size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    // Once the final head is ready, any later lines, such as trailers, are dropped.
    if (t.headReady_) return line.size();  // trailers are not relayed
    // A status line starts a new head, discarding the fields of any interim answer. "HTTP/1.1 200
    // OK" gives version 11 and status 200, "HTTP/2 204" gives 20 and 204.
    if (line.starts_with("HTTP/")) {
        t.fields_.clear();
        t.httpVersion_ = line.starts_with("HTTP/2") ? 20 : line.starts_with("HTTP/1.0") ? 10 : 11;
        auto space = line.find(' ');
        t.status_ = 0;
        if (space != std::string_view::npos) {
            for (auto c : line.substr(space + 1, 3)) {
                if (c < '0' || c > '9') break;
                t.status_ = t.status_ * 10 + (c - '0');
            }
        }
        return line.size();
    }
    if (line == "\r\n" || line == "\n") {
        // A 1xx answer is followed by another status line, so the head is not ready yet.
        if (t.status_ >= 100 && t.status_ < 200) return line.size();  // an interim answer
        t.headReady_ = true;
        t.signal_.notify();
        return line.size();
    }
    // A folded continuation line is joined to the previous value with one space.
    if ((line.front() == ' ' || line.front() == '\t') && !t.fields_.empty()) {
        t.fields_.back().second += " ";
        t.fields_.back().second += trim(line);
        return line.size();
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    t.fields_.emplace_back(std::string(line.substr(0, colon)),
                           std::string(trim(line.substr(colon + 1))));
    return line.size();
}

size_t Transfer::onWrite(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    size_t n = size * count;
    // Taking fewer bytes than offered makes curl fail the transfer, which ends a closed exchange.
    if (t.closed_) return 0;
    // The previous chunk is not fully read yet: curl keeps this chunk and offers it again after
    // readSome unpauses.
    if (t.receivedOffset_ < t.received_.size()) {
        t.receivePaused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t.received_.assign(data, n);
    t.receivedOffset_ = 0;
    t.signal_.notify();
    return n;
}

size_t Transfer::onRead(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    if (t.closed_) return CURL_READFUNC_ABORT;
    if (t.toSendOffset_ < t.toSendEnd_) {
        size_t n = std::min(size * count, t.toSendEnd_ - t.toSendOffset_);
        std::memcpy(data, t.toSend_.data() + t.toSendOffset_, n);
        t.toSendOffset_ += n;
        // The step is fully taken, so the pump is woken to read the next.
        if (t.toSendOffset_ == t.toSendEnd_) t.signal_.notify();
        return n;
    }
    // At the end, 0 finishes the upload normally, while an upload failure aborts so the upstream
    // never sees the body as complete.
    if (t.sendEnded_) return t.uploadFailure_.empty() ? 0 : CURL_READFUNC_ABORT;
    // No step ready yet: pause until pumpUpload supplies one and unpauses.
    t.sendPaused_ = true;
    return CURL_READFUNC_PAUSE;
}

asio::awaitable<void> Transfer::pumpUpload(std::shared_ptr<Transfer> self, BodySource body) {
    auto& t = *self;
    t.toSend_.resize(kStep);
    // Each round reads one step, exposes it to onRead through the offsets, resumes curl and waits
    // until the step is consumed.
    while (!t.done_ && !t.closed_) {
        auto n = co_await body(asio::buffer(t.toSend_));
        // The exchange may have ended during the await, so the state is checked again.
        if (t.done_ || t.closed_) break;
        if (!n) {
            t.dropConnectionWhenDone();  // the upstream must not take this for a whole body
            t.uploadFailure_ = n.error();
            t.sendEnded_ = true;
        } else if (*n == 0) {
            t.sendEnded_ = true;
        } else {
            t.toSendOffset_ = 0;
            t.toSendEnd_ = *n;
        }
        // curl is resumed only after new data or the end is in place, so onRead has something to
        // return.
        if (t.sendPaused_) {
            t.sendPaused_ = false;
            t.updatePause();
        }
        if (t.sendEnded_) break;
        while (!t.done_ && !t.closed_ && t.toSendOffset_ < t.toSendEnd_) {
            co_await t.signal_.wait();
        }
    }
}

}  // namespace quillmere::upstream
