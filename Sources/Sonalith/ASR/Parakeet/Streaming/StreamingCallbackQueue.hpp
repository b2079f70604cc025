#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace sonalith {

// Text callbacks a streaming engine queues while it holds its mutex, to run once it has let go,
// so a callback may call back into the engine.
class StreamingCallbackQueue {
public:
    using Callback = std::function<void(const std::string&)>;

    void add(const Callback& callback, std::string text) {
        if (callback) calls_.emplace_back(callback, std::move(text));
    }
    void deliver() {
        for (auto& [callback, text] : calls_) callback(text);
        calls_.clear();
    }

    // Runs `body(queue)` under `mutex`, then the callbacks it queued without the mutex (also
    // those queued before it failed), then rethrows its error or returns its result.
    template <typename Body>
    static auto runThenDeliver(std::mutex& mutex, Body&& body) {
        StreamingCallbackQueue queue;
        using Result = decltype(body(queue));
        std::exception_ptr failure;
        std::conditional_t<std::is_void_v<Result>, int, Result> result{};
        {
            std::lock_guard lock(mutex);
            try {
                if constexpr (std::is_void_v<Result>) {
                    body(queue);
                } else {
                    result = body(queue);
                }
            } catch (...) {
                failure = std::current_exception();
            }
        }
        queue.deliver();
        if (failure) std::rethrow_exception(failure);
        if constexpr (!std::is_void_v<Result>) return result;
    }

private:
    std::vector<std::pair<Callback, std::string>> calls_;
};

}  // namespace sonalith
