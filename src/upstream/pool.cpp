/*
 * Drives a curl multi handle from one asio event loop. curl reports the sockets to watch through
 * onSocket and when to wake through onTimer, and the pool turns these into descriptor waits and
 * one steady timer. Each readiness or timeout goes through act, which lets curl make progress.
 * collectFinished then hands each completed easy handle back to its Transfer through onDone. A
 * thread-local pointer gives each thread one pool, and easy handles are recycled through a bounded
 * spare list.
 */
#include "upstream/pool.hpp"

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <thread>

#include "upstream/transfer.hpp"

namespace quillmere::upstream {

namespace asio = boost::asio;

namespace {
constexpr long kMaxIdleConnections = 100;
constexpr std::size_t kSpareHandles = 64;
// Set once per thread by forThisThread and never cleared or deleted here.
thread_local Pool* threadPool = nullptr;
}  // namespace

// Per-socket state shared by curl's socket pointer and any pending async waits; `what` is the
// latest CURL_POLL_* mask, and `removed` tells a wait that completes later to stop.
struct Pool::Watch {
    explicit Watch(asio::io_context& io, curl_socket_t fd) : descriptor(io, fd), fd(fd) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int what = 0;
    bool readArmed = false;
    bool writeArmed = false;
    bool removed = false;
};

Pool::Pool(asio::io_context& io) : io_(io), multi_(curl_multi_init()), timer_(io) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Pool::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Pool::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Idle connections are capped process-wide; each loop keeps its share.
    long loops = std::max(1u, std::thread::hardware_concurrency());
    // hardware_concurrency may report 0, hence the max(1u, …). With 8 threads each loop keeps 100
    // / 8 = 12 idle connections; beyond 100 threads the division gives 0 and max(1L, …) keeps one.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, std::max(1L, kMaxIdleConnections / loops));
    // 0 means no limit per host.
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
}

Pool::~Pool() {
    curl_multi_cleanup(multi_);
}

Pool& Pool::forThisThread(asio::io_context& io) {
    // The pool is allocated once per thread and never freed here, so references from current stay
    // valid.
    if (!threadPool) threadPool = new Pool(io);  // lives as long as its thread's loop
    return *threadPool;
}

// Precondition: forThisThread already ran on this thread, otherwise this dereferences a null
// pointer.
Pool& Pool::current() {
    return *threadPool;
}

CURL* Pool::takeHandle() {
    if (spareHandles_.empty()) return curl_easy_init();
    CURL* easy = spareHandles_.back();
    spareHandles_.pop_back();
    return easy;
}

void Pool::returnHandle(CURL* easy) {
    // At most kSpareHandles (64) handles are cached; any extra one is freed, and a cached one is
    // reset so the next transfer starts with no leftover options.
    if (spareHandles_.size() >= kSpareHandles) {
        curl_easy_cleanup(easy);
        return;
    }
    curl_easy_reset(easy);
    spareHandles_.push_back(easy);
}

void Pool::add(Transfer& transfer) {
    curl_multi_add_handle(multi_, transfer.easy());
}

void Pool::remove(Transfer& transfer) {
    curl_multi_remove_handle(multi_, transfer.easy());
}

int Pool::onSocket(CURL*, curl_socket_t fd, int what, void* self, void* watchPtr) {
    auto& pool = *static_cast<Pool*>(self);
    // curl hands back whatever curl_multi_assign stored for this socket: a heap-allocated
    // shared_ptr, so pending waits keep their own copies of the Watch alive after the holder is
    // deleted.
    auto* holder = static_cast<std::shared_ptr<Watch>*>(watchPtr);
    if (what == CURL_POLL_REMOVE) {
        if (holder) {
            auto& watch = **holder;
            // Marking removed before releasing makes any completion handler still queued skip act
            // and skip re-arming.
            watch.removed = true;
            // curl closes the descriptor itself; only stop watching it.
            watch.descriptor.release();
            delete holder;
            curl_multi_assign(pool.multi_, fd, nullptr);
        }
        return 0;
    }
    // First event for this socket: create its Watch and give curl the holder to pass back next
    // time.
    if (!holder) {
        holder = new std::shared_ptr<Watch>(std::make_shared<Watch>(pool.io_, fd));
        curl_multi_assign(pool.multi_, fd, holder);
    }
    (*holder)->what = what;
    // arm starts waits only for directions not already armed, so repeated calls with the same mask
    // do not stack waits.
    pool.arm(*holder);
    return 0;
}

// Keeps at most one wait per direction. Each completion clears its flag, lets curl act on the
// socket and re-arms from the current `what`, which act may have changed.
void Pool::arm(const std::shared_ptr<Watch>& watch) {
    if ((watch->what & CURL_POLL_IN) && !watch->readArmed) {
        watch->readArmed = true;
        watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                     [this, watch](boost::system::error_code ec) {
                                         watch->readArmed = false;
                                         if (ec || watch->removed) return;
                                         act(watch->fd, CURL_CSELECT_IN);
                                         if (!watch->removed) arm(watch);
                                     });
    }
    if ((watch->what & CURL_POLL_OUT) && !watch->writeArmed) {
        watch->writeArmed = true;
        watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                     [this, watch](boost::system::error_code ec) {
                                         watch->writeArmed = false;
                                         if (ec || watch->removed) return;
                                         act(watch->fd, CURL_CSELECT_OUT);
                                         if (!watch->removed) arm(watch);
                                     });
    }
}

// curl moves its deadline on nearly every step of every transfer. Re-arming
// the loop's timer each time costs a system call, so the timer only ever
// moves earlier; when it fires before the current deadline it sleeps again.
int Pool::onTimer(CURLM*, long timeoutMs, void* self) {
    auto& pool = *static_cast<Pool*>(self);
    // A negative timeout means curl wants no timer. A wait already armed then finds no deadline
    // when it fires and does nothing.
    if (timeoutMs < 0) {
        pool.deadline_.reset();
        return 0;
    }
    // A zero timeout is run from the loop rather than inside this callback; runPosted_ keeps at
    // most one such run queued.
    if (timeoutMs == 0) {
        pool.deadline_.reset();
        if (!pool.runPosted_) {
            pool.runPosted_ = true;
            asio::post(pool.io_, [&pool] {
                pool.runPosted_ = false;
                pool.act(CURL_SOCKET_TIMEOUT, 0);
            });
        }
        return 0;
    }
    pool.deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pool.armTimer();
    return 0;
}

void Pool::armTimer() {
    // Example: the timer expires at t+50 ms and curl now asks for t+80, so nothing is re-armed; at
    // t+50 the wait sees the later deadline and sleeps again. A request for t+20 replaces the
    // expiry instead, which cancels the old wait.
    if (timerArmed_ && timer_.expiry() <= *deadline_) return;
    timerArmed_ = true;
    timer_.expires_at(*deadline_);
    timer_.async_wait([this](boost::system::error_code ec) {
        if (ec) return;  // re-armed earlier; that wait owns the timer now
        timerArmed_ = false;
        if (!deadline_) return;
        if (*deadline_ > std::chrono::steady_clock::now()) {
            armTimer();
            return;
        }
        deadline_.reset();
        act(CURL_SOCKET_TIMEOUT, 0);
    });
}

void Pool::act(curl_socket_t fd, int events) {
    int running = 0;
    // The running count is not used; completions are found through collectFinished.
    curl_multi_socket_action(multi_, fd, events, &running);
    collectFinished();
}

void Pool::collectFinished() {
    int pending = 0;
    // Drains every queued message; only CURLMSG_DONE ones are acted on.
    while (CURLMsg* message = curl_multi_info_read(multi_, &pending)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* transfer = nullptr;
        // The Transfer constructor stored itself as CURLINFO_PRIVATE.
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        CURLcode result = message->data.result;
        // The handle leaves the multi before onDone, which clears the transfer's active_ flag so
        // detach does not remove it a second time.
        curl_multi_remove_handle(multi_, message->easy_handle);
        if (transfer) transfer->onDone(result);
    }
}

}  // namespace quillmere::upstream
