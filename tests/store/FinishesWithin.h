#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace ferrow::test {

// Runs a call on another thread, so that a hang fails the test instead of blocking it until the
// test runner's own limit, which is far longer than the few seconds most promises allow. The
// thread is detached only when the call hangs, which fails the test anyway.
inline bool finishesWithin(const std::function<void()>& call,
                           std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    auto promise = std::make_shared<std::promise<void>>();
    auto done = promise->get_future();
    std::thread([call, promise] {
        call();
        promise->set_value();
    }).detach();
    return done.wait_for(deadline) == std::future_status::ready;
}

} // namespace ferrow::test
