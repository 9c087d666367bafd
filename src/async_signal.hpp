#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <vector>

namespace quillmere {

// Wakes coroutines of one event loop that wait for some state to change.
// Waiters re-check their condition after every wake-up; since everything
// runs on one thread, no notification falls between a check and a wait.
// Wake-ups are posted, never run inline, so notifying is safe from inside
// library callbacks.
class AsyncSignal {
  public:
    explicit AsyncSignal(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

    boost::asio::awaitable<void> wait() {
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this](auto handler) { waiters_.emplace_back(std::move(handler)); },
            boost::asio::use_awaitable);
    }

    void notify() {
        auto waiters = std::exchange(waiters_, {});
        for (auto& waiter : waiters) boost::asio::post(executor_, std::move(waiter));
    }

  private:
    boost::asio::any_io_executor executor_;
    std::vector<boost::asio::any_completion_handler<void()>> waiters_;
};

}  // namespace quillmere
