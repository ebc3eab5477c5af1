#pragma once
// Runs independent pieces of work on every core. Callers give each index its own output slot, so
// the result never depends on which thread did which index or in which order.

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

// Calls fn(i) once for every i in [0, n), spread over up to the number of hardware threads (the
// calling thread is one of them), and returns when all calls have returned. fn must not throw.
template <typename Fn> void CxParallelFor(int n, Fn&& fn)
{
    if (n <= 0)
        return;
    const int nThreads = std::min<int>(n, std::max(1u, std::thread::hardware_concurrency()));
    std::atomic<int> nNext { 0 };
    auto work = [&]() {
        for (int i = nNext.fetch_add(1, std::memory_order_relaxed); i < n;
             i = nNext.fetch_add(1, std::memory_order_relaxed))
            fn(i);
    };
    std::vector<std::thread> vecThreads;
    vecThreads.reserve(static_cast<size_t>(nThreads - 1));
    for (int t = 1; t < nThreads; ++t)
        vecThreads.emplace_back(work);
    work();
    for (std::thread& thread : vecThreads)
        thread.join();
}
