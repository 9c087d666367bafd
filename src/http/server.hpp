#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>

#include "http/context.hpp"

namespace quillmere::http {

using Handler = std::function<boost::asio::awaitable<void>(Context&)>;

// Serves plain HTTP/1.x on ":" + port with one event loop per core, calling
// `handler` for every request whose method is one of the routed ones.
// `onLoopStart` runs first on each loop's own thread. Returns only with the
// text of the error that ended the listener.
std::string serve(const std::string& port, Handler handler,
                  std::function<void(boost::asio::io_context&)> onLoopStart = {});

}  // namespace quillmere::http
