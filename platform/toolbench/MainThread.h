// Running closures on the GUI thread. main_sync runs inline when already there (so it cannot
// deadlock against itself) and otherwise waits for a queued call; main_async only queues.
// Without a QCoreApplication there is no GUI thread: main_sync runs inline and main_async runs
// on a serial "main" queue, keeping order.
// Once the application's exit has begun the GUI thread runs nothing more: main_sync from another
// thread then returns at once without running its closure (a value-initialised result for one
// that returns a value), and its caller goes on to its end.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

bool isMainThread();
void main_async(std::function<void()> work);
// Closures handed to the GUI thread (by main_async or main_sync) that it has not yet taken.
size_t main_pending();

namespace toolbench_detail
{
// False when the closure did not run: the exit began first.
bool main_sync_void(const std::function<void()> &work);
} // namespace toolbench_detail

template <class F> auto main_sync(F &&f) -> std::invoke_result_t<F>
{
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        toolbench_detail::main_sync_void([&] { f(); });
    } else {
        std::optional<R> result;
        if (!toolbench_detail::main_sync_void([&] { result.emplace(f()); }))
            return R{};
        return std::move(*result);
    }
}
