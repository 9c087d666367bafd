#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmere {

// Wakes coroutines of one event loop that wait for some state to change.
// Waiters re-check their condition after every wake-up; since everything
// runs on one thread, no notification falls between a check and a wait.
class AsyncSignal {
  public:
    explicit AsyncSignal(const boost::asio::any_io_executor& executor) : timer_(executor) {
        timer_.expires_at(boost::asio::steady_timer::time_point::max());
    }

    boost::asio::awaitable<void> wait() {
        boost::system::error_code ignored;
        co_await timer_.async_wait(
            boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }

    void notify() { timer_.cancel(); }

  private:
    boost::asio::steady_timer timer_;
};

}  // namespace quillmere
