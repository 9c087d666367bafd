#pragma once

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <vector>

namespace quillmere::upstream {

class Transfer;

// The upstream connection pool of one event loop: a curl multi handle whose
// sockets and timer are watched by that loop, so transfers never block it.
class Pool {
  public:
    explicit Pool(boost::asio::io_context& io);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // The pool of the calling thread's event loop; installs one if needed.
    static Pool& forThisThread(boost::asio::io_context& io);
    static Pool& current();

    boost::asio::io_context& io() { return io_; }
    void add(Transfer& transfer);
    void remove(Transfer& transfer);

    // Easy handles are reused: setting one up anew costs more than the rest
    // of a small request.
    CURL* takeHandle();
    void returnHandle(CURL* easy);

  private:
    struct Watch;
    static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* watch);
    static int onTimer(CURLM* multi, long timeoutMs, void* self);
    void arm(const std::shared_ptr<Watch>& watch);
    void act(curl_socket_t fd, int events);
    void collectFinished();
    void armTimer();

    boost::asio::io_context& io_;
    CURLM* multi_;
    boost::asio::steady_timer timer_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool timerArmed_ = false;
    bool runPosted_ = false;
    std::vector<CURL*> spareHandles_;
};

}  // namespace quillmere::upstream
