#pragma once

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async_signal.hpp"
#include "result.hpp"

namespace quillmere::upstream {

class Pool;

// Source of a request body: some bytes per call, 0 at the end.
using BodySource =
    std::function<boost::asio::awaitable<Result<std::size_t>>(boost::asio::mutable_buffer)>;

// One upstream exchange on a curl easy handle. Both bodies move in steps of
// at most one buffer: curl is paused whenever the other side has not taken
// the previous step yet, which is what gives back-pressure both ways.
class Transfer : public std::enable_shared_from_this<Transfer> {
  public:
    explicit Transfer(Pool& pool);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* easy() { return easy_; }
    void setHeaderList(curl_slist* list);

    // Adds the transfer to the pool; `body`, when set, streams upstream.
    void start(BodySource body);
    // Makes the exchange fail with `problem` instead of going out over HTTP/2.
    void refuseHttp2(std::string problem);
    // Waits for the final answer's head; false when the exchange failed first.
    boost::asio::awaitable<bool> awaitHead();
    // Raw body bytes as received; 0 at the end, or the failure.
    boost::asio::awaitable<Result<std::size_t>> readSome(boost::asio::mutable_buffer buffer);
    // Stops the exchange; an unfinished one loses its connection or stream.
    void close();

    int status() const { return status_; }
    const std::vector<std::pair<std::string, std::string>>& headerFields() const { return fields_; }
    int httpVersion() const { return httpVersion_; }
    // Why the exchange failed, in curl's words or the upload's.
    std::string failure() const;

    void onDone(CURLcode result);

  private:
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onWrite(char* data, size_t size, size_t count, void* self);
    static size_t onRead(char* data, size_t size, size_t count, void* self);
    static int onConnected(void* self, char*, char*, int, int);
    static boost::asio::awaitable<void> pumpUpload(std::shared_ptr<Transfer> self, BodySource body);
    void updatePause();
    void detach();
    void dropConnectionWhenDone();

    Pool& pool_;
    CURL* easy_;
    curl_slist* headerList_ = nullptr;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
    AsyncSignal signal_;

    bool active_ = false;  // added to the pool and not yet removed
    bool closed_ = false;  // nobody reads or feeds this exchange any more
    boost::asio::steady_timer abortDeadline_;
    bool headReady_ = false;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
    int status_ = 0;
    int httpVersion_ = 11;
    std::vector<std::pair<std::string, std::string>> fields_;

    std::string received_;  // body bytes not yet taken by the reader
    std::size_t receivedOffset_ = 0;
    bool receivePaused_ = false;

    // One step of the request body: the pump reads into it only once curl
    // has taken all of the previous step, so no copy sits between them.
    std::string toSend_;
    std::size_t toSendOffset_ = 0;
    std::size_t toSendEnd_ = 0;
    bool sendEnded_ = false;
    bool sendPaused_ = false;
    std::string uploadFailure_;  // why the exchange failed, when curl is not the one to say
    std::string http2Problem_;
};

}  // namespace quillmere::upstream
