#pragma once
// Runs independent pieces of work on every core. Callers give each index its own output slot, so
// the result never depends on which thread did which index or in which order.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <sched.h>

// Threads worth starting: the cores this process may run on (a CPU affinity mask, as set by
// taskset or a container, counts), at least 1.
inline int CxThreadCount()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Calls fn(i) once for every i in [0, n), spread over up to the number of hardware threads (the
// calling thread is one of them), and returns when all calls have returned. fn must not throw.
template <typename Fn> void CxParallelFor(int n, Fn&& fn)
{
    if (n <= 0)
        return;
    const int nThreads = std::min(n, CxThreadCount());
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

// Calls fn(i) for every i in [0, n) on worker threads and, on the calling thread, onDone(i) for
// each i in increasing order as soon as fn(0) ... fn(i) have all returned: the calling thread can
// consume results in order (feed them to something sequential, report progress) while the rest
// are still being made. Neither function may throw.
template <typename Fn, typename DoneFn> void CxParallelForOrdered(int n, Fn&& fn, DoneFn&& onDone)
{
    if (n <= 0)
        return;
    const int nThreads = std::min(n, CxThreadCount());
    std::atomic<int> nNext { 0 };
    std::vector<char> vecDone(static_cast<size_t>(n), 0);
    std::mutex mutex;
    std::condition_variable cvDone;
    auto work = [&]() {
        for (int i = nNext.fetch_add(1, std::memory_order_relaxed); i < n;
             i = nNext.fetch_add(1, std::memory_order_relaxed)) {
            fn(i);
            {
                std::lock_guard<std::mutex> lock(mutex);
                vecDone[static_cast<size_t>(i)] = 1;
            }
            cvDone.notify_one();
        }
    };
    std::vector<std::thread> vecThreads;
    vecThreads.reserve(static_cast<size_t>(nThreads));
    for (int t = 0; t < nThreads; ++t)
        vecThreads.emplace_back(work);
    for (int i = 0; i < n; ++i) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            cvDone.wait(lock, [&] { return vecDone[static_cast<size_t>(i)] != 0; });
        }
        onDone(i);
    }
    for (std::thread& thread : vecThreads)
        thread.join();
}
