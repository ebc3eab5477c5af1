// Work on helper threads for the pipeline's loops over frames: decoding the frames a loop is about
// to visit, and encoding the frames it has finished with. A loop stays one thread that visits its
// frames in order and decides everything; the helpers only decode or encode one image each, and
// an image's decoding or encoding depends on that image alone, so the output is the same for
// every number of threads.
//
// Helpers never report, never allocate through the dying allocators and never throw: a failed
// decoding leaves the image without rows, which the loop then meets exactly as if it had decoded
// the image itself; a failed encoding is handed back to the loop to report.

#include "sorbex.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <sched.h>
#include <thread>
#include <unordered_set>
#include <vector>

/* ---- thread counts ------------------------------------------------------------------------ */

unsigned engine_thread_limit = 0;

size_t usable_cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return size_t(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned engine_threads()
{
    if (engine_thread_limit)
        return engine_thread_limit;
    // Beyond eight the loops that feed the helpers are the limit, and every helper holds a frame.
    return unsigned(std::min<size_t>(usable_cores(), 8));
}

/* ---- decoding ahead ----------------------------------------------------------------------- */

namespace {

// Decoded pixels that may wait ahead of a loop that releases what it has used: with frames of a
// full HD screen that is some thirty frames, enough to keep every helper busy.
const size_t decode_ahead_bytes = size_t(64) << 20;

enum : uint8_t { waiting, working, ready, taken }; // the status of each image of the list

} // namespace

struct Gt_DecodeAhead::State {
    std::vector<Gif_Image*> images;
    std::vector<uint8_t> listed; // a helper decodes and prepares it
    std::vector<uint8_t> decode; // it had no rows but compressed data: it is decoded here
    std::vector<uint8_t> status;
    std::vector<std::vector<Gt_DecodeMessage>> messages; // what each decoding here met
    std::function<void(int, const Gif_Image*)> prepare;
    size_t next = 0; // no listed image before it is waiting for a helper
    size_t taken_end = 0; // one past the furthest image taken
    size_t window = 0; // images a helper may start beyond taken_end; 0 = any
    bool closing = false;
    std::mutex mutex;
    std::condition_variable work; // an image may be started, or the helpers must stop
    std::condition_variable done; // an image is ready
    std::vector<std::thread> helpers;

    bool may_start() const
    {
        return next < images.size() && (window == 0 || next < taken_end + window);
    }
    void skip_started()
    {
        while (next < images.size() && (!listed[next] || status[next] != waiting))
            ++next;
    }
    void make_ready(size_t k)
    {
        if (decode[k])
            Gif_FullUncompressImage(images[k], keep_decode_message, &messages[k]);
        if (prepare)
            prepare(int(k), images[k]);
    }
    void help();
};

void Gt_DecodeAhead::State::help()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        work.wait(lock, [this] {
            skip_started();
            return closing || may_start();
        });
        if (closing)
            return;
        const size_t k = next++;
        status[k] = working;
        lock.unlock();
        make_ready(k);
        lock.lock();
        status[k] = ready;
        done.notify_all();
    }
}

Gt_DecodeAhead::Gt_DecodeAhead(Gif_Image* const* images, int count, bool bounded,
    std::function<void(int, const Gif_Image*)> prepare)
    : state_(new State)
{
    State& s = *state_;
    s.images.assign(images, images + std::max(count, 0));
    s.listed.assign(s.images.size(), 0);
    s.decode.assign(s.images.size(), 0);
    s.status.assign(s.images.size(), waiting);
    s.messages.resize(s.images.size());
    s.prepare = std::move(prepare);
    std::unordered_set<const Gif_Image*> seen;
    size_t largest = 1, work = 0;
    for (size_t k = 0; k < s.images.size(); ++k) {
        Gif_Image* image = s.images[k];
        // An image listed twice is made ready once, for its first visit: by the second the loop
        // may have released its rows again.
        if (!image || !seen.insert(image).second)
            continue;
        s.decode[k] = !image->rows && image->compressed;
        s.listed[k] = s.decode[k] || s.prepare;
        if (s.listed[k]) {
            largest = std::max(largest, size_t(image->width) * image->height);
            ++work;
        }
    }
    const size_t helpers = std::min<size_t>(engine_threads() - 1, work);
    if (bounded)
        s.window = std::max(2 * helpers, decode_ahead_bytes / largest);
    try {
        for (size_t t = 0; t < helpers; ++t)
            s.helpers.emplace_back([&s] { s.help(); });
    } catch (const std::exception&) {
        // Fewer helpers only means a slower loop.
    }
}

Gt_DecodeAhead::~Gt_DecodeAhead()
{
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.closing = true;
    }
    s.work.notify_all();
    for (std::thread& helper : s.helpers)
        helper.join();
    // Nobody asked for these: they go back to how the loop would have left them.
    for (size_t k = 0; k < s.images.size(); ++k)
        if (s.decode[k] && s.status[k] == ready)
            Gif_ReleaseUncompressedImage(s.images[k]);
}

bool Gt_DecodeAhead::take(int k)
{
    State& s = *state_;
    if (k < 0 || size_t(k) >= s.images.size() || !s.listed[size_t(k)])
        return false;
    const size_t i = size_t(k);
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.status[i] == taken)
        return false;
    if (s.status[i] == waiting) {
        // No helper has come this far: doing it here is quicker than waiting for one.
        s.status[i] = working;
        lock.unlock();
        s.make_ready(i);
        lock.lock();
    } else {
        s.done.wait(lock, [&] { return s.status[i] == ready; });
    }
    s.status[i] = taken;
    s.taken_end = std::max(s.taken_end, i + 1);
    lock.unlock();
    s.work.notify_all();
    return s.decode[i] != 0;
}

std::vector<Gt_DecodeMessage> Gt_DecodeAhead::take_messages(int k)
{
    State& s = *state_;
    if (k < 0 || size_t(k) >= s.images.size())
        return {};
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.status[size_t(k)] != taken)
        return {};
    return std::move(s.messages[size_t(k)]);
}

bool Gt_DecodeAhead::prepared(int k) const
{
    const State& s = *state_;
    return s.prepare && k >= 0 && size_t(k) < s.images.size() && s.listed[size_t(k)];
}

/* ---- encoding behind ---------------------------------------------------------------------- */

namespace {

// Encodes the job's candidates in order (or the image's own rows when it has none); changes only
// the job's frame.
void encode_job(const Gif_Stream* stream, const Gif_CompressInfo& write_info, Gt_EncodeJob* job)
{
    Gif_Image* image = job->image;
    if (job->count == 0) {
        Gif_CompressInfo info = write_info;
        Gif_FullCompressImage(stream, image, &info);
    }
    for (int k = 0; k < job->count; ++k) {
        uint8_t* candidate = job->candidates[k];
        job->candidates[k] = nullptr;
        if (!Gif_SetUncompressedImage(image, candidate, free, 0)) {
            free(candidate);
            job->failed = true;
            continue;
        }
        Gif_CompressInfo info = write_info;
        if (k > 0)
            info.flags |= GIF_WRITE_KEEP_SMALLER;
        Gif_FullCompressImage(stream, image, &info);
    }
    // Without an encoding (memory ran out) the pixels stay for the writer to encode.
    if (image->compressed)
        Gif_ReleaseUncompressedImage(image);
}

} // namespace

struct Gt_EncodeQueue::State {
    const Gif_Stream* stream = nullptr; // what the encodings read of the stream; null = nothing
    Gif_CompressInfo info {};
    size_t limit = 0;
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable done;
    std::deque<Gt_EncodeJob> jobs; // a deque keeps every job where it is while others are added
    size_t next = 0; // the first job nobody has taken
    size_t finished = 0;
    bool closing = false;
    bool failed = false;
    std::vector<std::thread> helpers;

    void run(Gt_EncodeJob* job)
    {
        encode_job(stream, info, job);
        std::lock_guard<std::mutex> lock(mutex);
        failed = failed || job->failed;
        if (++finished == jobs.size())
            done.notify_all();
    }
    void help()
    {
        for (;;) {
            Gt_EncodeJob* job = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex);
                work.wait(lock, [this] { return closing || next < jobs.size(); });
                if (next >= jobs.size())
                    return;
                job = &jobs[next++];
            }
            run(job);
        }
    }
};

Gt_EncodeQueue::Gt_EncodeQueue(const Gif_Stream* stream, const Gif_CompressInfo& info)
    : state_(new State)
{
    State& s = *state_;
    s.info = info;
    // Under TABLE_CODE_SIZE the encoding reads the stream's colour tables and every frame's
    // transparent index, which the loop is still changing: its frames are encoded at once, in
    // order, against the stream itself.
    const bool in_order = (info.flags & GIF_WRITE_TABLE_CODE_SIZE) != 0;
    s.stream = in_order ? stream : nullptr;
    const unsigned helpers = in_order ? 0 : engine_threads() - 1;
    s.limit = 2 * size_t(helpers) + 1;
    try {
        for (unsigned t = 0; t < helpers; ++t)
            s.helpers.emplace_back([&s] { s.help(); });
    } catch (const std::exception&) {
        // Fewer helpers only means a slower loop.
    }
}

Gt_EncodeQueue::~Gt_EncodeQueue()
{
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.closing = true;
    }
    s.work.notify_all();
    for (std::thread& helper : s.helpers)
        helper.join();
    for (Gt_EncodeJob& job : s.jobs)
        for (uint8_t* candidate : job.candidates)
            free(candidate);
}

void Gt_EncodeQueue::push(const Gt_EncodeJob& job)
{
    State& s = *state_;
    if (s.helpers.empty()) {
        Gt_EncodeJob now = job;
        encode_job(s.stream, s.info, &now);
        s.failed = s.failed || now.failed;
        return;
    }
    Gt_EncodeJob* mine = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.jobs.push_back(job);
        // A full queue: the loop encodes the oldest job itself, which bounds what is held.
        if (s.jobs.size() - s.next > s.limit)
            mine = &s.jobs[s.next++];
    }
    s.work.notify_one();
    if (mine)
        s.run(mine);
}

bool Gt_EncodeQueue::finish()
{
    State& s = *state_;
    for (;;) {
        Gt_EncodeJob* mine = nullptr;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.next < s.jobs.size())
                mine = &s.jobs[s.next++];
        }
        if (!mine)
            break;
        s.run(mine);
    }
    std::unique_lock<std::mutex> lock(s.mutex);
    s.done.wait(lock, [&s] { return s.finished == s.jobs.size(); });
    return !s.failed;
}
