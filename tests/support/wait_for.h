#pragma once

// Runs a task to its end in a nested event loop (tests only) and hands back its result or
// rethrows its exception. Use this instead of QCoro::waitFor: QCoro 0.8's waitFor never returns
// when the task throws (the exception is swallowed and the loop never quits).
//
//   const auto response = zelvo::test::awaitTask(api::send(request));
//   QVERIFY_THROWS_EXCEPTION(zelvo::AppError, zelvo::test::awaitTask(api::send(late)));

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace zelvo::test {

namespace detail {

struct WaitState {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
};

template <typename T> QCoro::Task<void> runCapturing(QCoro::Task<T> task, WaitState* state, std::optional<T>* result) {
    try {
        result->emplace(co_await std::move(task));
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    state->loop.quit();
}

inline QCoro::Task<void> runCapturingVoid(QCoro::Task<void> task, WaitState* state) {
    try {
        co_await std::move(task);
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    state->loop.quit();
}

inline void runLoop(WaitState& state, std::chrono::milliseconds limit) {
    if (!state.done) {
        bool expired = false;
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &state.loop, [&]() {
            expired = true;
            state.loop.quit();
        });
        guard.start(limit);
        state.loop.exec();
        if (expired && !state.done) {
            // The task is left suspended; the test has failed anyway.
            throw std::runtime_error("awaitTask: the task did not finish in time");
        }
    }
    if (state.error) {
        std::rethrow_exception(state.error);
    }
}

} // namespace detail

template <typename T>
T awaitTask(QCoro::Task<T>&& task, std::chrono::milliseconds limit = std::chrono::milliseconds(120000)) {
    auto* state = new detail::WaitState(); // leaked on time-out only, while the task may still run
    if constexpr (std::is_void_v<T>) {
        auto runner = detail::runCapturingVoid(std::move(task), state);
        detail::runLoop(*state, limit);
        delete state;
    } else {
        std::optional<T> result;
        auto runner = detail::runCapturing<T>(std::move(task), state, &result);
        detail::runLoop(*state, limit);
        delete state;
        return std::move(*result);
    }
}

} // namespace zelvo::test
