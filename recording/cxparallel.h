#pragma once
// Runs independent pieces of work on every core. Callers give each index its own output slot, so
// the result never depends on which thread did which index or in which order.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <cstddef>

// The engine's count of usable cores (engine/support.cpp). Declared alone: the engine's header
// would bring its process-wide names (mode, frames, ...) into every Qt unit.
size_t usable_cores();

// Threads worth starting: the cores this process may run on (a CPU affinity mask, as set by
// taskset or a container, counts), at least 1; one count for the engine and the imaging layer.
inline int CxThreadCount() { return static_cast<int>(usable_cores()); }

// The first exception thrown by any of the threads of one parallel run. An exception must not
// leave a thread (that ends the process), so each thread catches it here; once one is kept, the
// threads take no further indexes, and the calling thread rethrows it after all have joined.
class CxFirstException {
public:
    template <typename Fn> void Run(Fn&& fn)
    {
        try {
            fn();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!pException)
                pException = std::current_exception();
            bFailed.store(true, std::memory_order_relaxed);
        }
    }
    bool Failed() const { return bFailed.load(std::memory_order_relaxed); }
    void Rethrow()
    {
        if (pException)
            std::rethrow_exception(pException);
    }

private:
    std::mutex mutex;
    std::exception_ptr pException;
    std::atomic<bool> bFailed { false };
};

// Joins the threads it holds when it goes, however the scope is left (a thread still joinable at
// its destruction ends the process).
struct CxJoinAll {
    std::vector<std::thread> vecThreads;
    ~CxJoinAll()
    {
        for (std::thread& thread : vecThreads)
            if (thread.joinable())
                thread.join();
    }
};

// Starts up to nCount threads running work. When the system refuses a thread (or the memory for
// it), the ones already started share the work with the calling thread instead.
template <typename Work> void CxStartThreads(CxJoinAll& threads, int nCount, const Work& work)
{
    try {
        threads.vecThreads.reserve(static_cast<size_t>(nCount));
        for (int t = 0; t < nCount; ++t)
            threads.vecThreads.emplace_back(work);
    } catch (const std::exception&) {
    }
}

// Calls fn(i) once for every i in [0, n), spread over up to the number of hardware threads (the
// calling thread is one of them), and returns when all calls have returned. A thread takes nRun
// indexes at a time and calls them in increasing order (work that reuses what the index before
// left, as a frame decoded from the one before it, wants runs). When a call throws
// (std::bad_alloc when memory runs out), the indexes not yet started are left out and the first
// exception is rethrown on the calling thread once every thread has stopped.
template <typename Fn> void CxParallelFor(int n, Fn&& fn, int nRun = 1)
{
    if (n <= 0)
        return;
    nRun = std::max(1, nRun);
    const int nThreads = std::min((n + nRun - 1) / nRun, CxThreadCount());
    std::atomic<int> nNext { 0 };
    CxFirstException first;
    auto work = [&]() {
        first.Run([&]() {
            for (int nFirst = nNext.fetch_add(nRun, std::memory_order_relaxed);
                 nFirst < n && !first.Failed();
                 nFirst = nNext.fetch_add(nRun, std::memory_order_relaxed))
                for (int i = nFirst; i < std::min(n, nFirst + nRun) && !first.Failed(); ++i)
                    fn(i);
        });
    };
    {
        CxJoinAll threads;
        CxStartThreads(threads, nThreads - 1, work);
        work();
    }
    first.Rethrow();
}

// Calls fn(i) for every i in [0, n) on worker threads and, on the calling thread, onDone(i) for
// each i in increasing order as soon as fn(0) ... fn(i) have all returned: the calling thread can
// consume results in order (feed them to something sequential, report progress) while the rest
// are still being made. When either function throws, no further index is started or consumed and
// the first exception is rethrown on the calling thread once every thread has stopped. Indexes
// are taken nRun at a time, as CxParallelFor takes them.
template <typename Fn, typename DoneFn>
void CxParallelForOrdered(int n, Fn&& fn, DoneFn&& onDone, int nRun = 1)
{
    if (n <= 0)
        return;
    nRun = std::max(1, nRun);
    const int nThreads = std::min((n + nRun - 1) / nRun, CxThreadCount());
    std::atomic<int> nNext { 0 };
    std::vector<char> vecDone(static_cast<size_t>(n), 0);
    std::mutex mutex;
    std::condition_variable cvDone;
    CxFirstException first;
    // A failed call counts as done too, so the calling thread never waits for it in vain.
    auto markDone = [&](int i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            vecDone[static_cast<size_t>(i)] = 1;
        }
        cvDone.notify_one();
    };
    auto work = [&]() {
        for (int nFirst = nNext.fetch_add(nRun, std::memory_order_relaxed);
             nFirst < n && !first.Failed();
             nFirst = nNext.fetch_add(nRun, std::memory_order_relaxed)) {
            for (int i = nFirst; i < std::min(n, nFirst + nRun); ++i) {
                if (!first.Failed())
                    first.Run([&]() { fn(i); });
                markDone(i);
            }
        }
    };
    {
        CxJoinAll threads;
        CxStartThreads(threads, nThreads, work);
        if (threads.vecThreads.empty())
            work(); // not even one thread could be started: the calling thread does the work
        first.Run([&]() {
            for (int i = 0; i < n && !first.Failed(); ++i) {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    cvDone.wait(lock,
                        [&] { return vecDone[static_cast<size_t>(i)] != 0 || first.Failed(); });
                }
                if (!first.Failed())
                    onDone(i);
            }
        });
        // A thread may still be inside fn when onDone threw: it sees the failure at its next
        // index, and the join waits for it.
    }
    first.Rethrow();
}
