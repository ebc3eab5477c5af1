/*
 * Runs a private session bus, PipeWire and WirePlumber in a temporary folder, and publishes test
 * pictures into that PipeWire as a video source. The harness starts the daemons in order, waits
 * for each to be usable and hands out connected sockets. A producer takes such a socket, opens a
 * stream on it and reports the node id under which a consumer can find it. Every connection has
 * its own loop thread. PipeWire's callbacks run there with the loop's lock held, so the test's
 * thread takes the same lock before it touches the stream, the picture or the flags.
 */
#include "tests/support/pipewireharness.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include <csignal>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Connection::Open calls this each time, and tests may open connections from several threads,
// hence the once flag. It has to come before the first loop is made.
void InitPipeWire()
{
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// The loop's timer calls are macros that compare an unsigned version with a plain 0, which C++
// warns about in our code, not in the header that wrote it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
spa_source* AddTimer(pw_loop* pLoop, spa_source_timer_func_t fnTimer, void* pData)
{
    return pw_loop_add_timer(pLoop, fnTimer, pData);
}

// A period of 0 stops the timer. Otherwise it first fires one period from now and then repeats:
// 33333333 ns becomes 0 s and 33333333 ns, 1000000000 ns becomes 1 s and 0 ns. The final false
// makes the first expiry relative to now.
void UpdateTimer(pw_loop* pLoop, spa_source* pTimer, qint64 nPeriodNs)
{
    timespec tsValue { time_t(nPeriodNs / SPA_NSEC_PER_SEC), long(nPeriodNs % SPA_NSEC_PER_SEC) };
    timespec tsInterval = tsValue;
    pw_loop_update_timer(pLoop, pTimer, &tsValue, &tsInterval, false);
}

void DestroySource(pw_loop* pLoop, spa_source* pSource) { pw_loop_destroy_source(pLoop, pSource); }
#pragma GCC diagnostic pop

// Returns a connected descriptor that the caller owns, or -1 with the reason in pError when that
// is given.
int ConnectLocalSocket(const QString& strPath, QString* pError)
{
    const QByteArray baPath = QFile::encodeName(strPath);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The comparison is >= because the path needs a terminating zero as well. With Linux's
    // 108-byte sun_path, the longest path accepted has 107 bytes; addr was zeroed above, so the
    // copy below ends in a zero by itself.
    if (size_t(baPath.size()) >= sizeof addr.sun_path) {
        if (pError)
            *pError = QStringLiteral("socket path too long: ") + strPath;
        return -1;
    }
    std::memcpy(addr.sun_path, baPath.constData(), size_t(baPath.size()));
    const int nFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nFd < 0 || ::connect(nFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // The message is built before the descriptor is closed, since close() may overwrite errno.
        if (pError)
            *pError = QStringLiteral("cannot connect to %1: %2")
                          .arg(strPath, QString::fromLocal8Bit(std::strerror(errno)));
        if (nFd >= 0)
            ::close(nFd);
        return -1;
    }
    return nFd;
}

// A thread loop, a context and a connection over a descriptor that is taken over; the pieces
// that a registry watch and a producer both need, torn down in the order PipeWire wants.
struct Connection {
    pw_thread_loop* pLoop = nullptr;
    pw_context* pContext = nullptr;
    pw_core* pCore = nullptr;

    // Takes over nFd whatever the outcome: it is closed here when no loop can be started, and from
    // pw_context_connect_fd on PipeWire closes it, on failure too. After a failure the loop and
    // context may still exist; Close() copes with such a half-open state. pError must not be null.
    bool Open(int nFd, const char* pName, QString* pError)
    {
        InitPipeWire();
        pLoop = pw_thread_loop_new(pName, nullptr);
        pContext = pLoop != nullptr ? pw_context_new(pw_thread_loop_get_loop(pLoop), nullptr, 0)
                                    : nullptr;
        if (pContext == nullptr || pw_thread_loop_start(pLoop) < 0) {
            ::close(nFd);
            *pError = QStringLiteral("cannot start a PipeWire loop");
            return false;
        }
        // The loop thread is already running at this point, so the context may be used from this
        // thread only under the lock.
        pw_thread_loop_lock(pLoop);
        pCore = pw_context_connect_fd(pContext, nFd, nullptr, 0);
        pw_thread_loop_unlock(pLoop);
        if (pCore == nullptr) {
            *pError = QStringLiteral("cannot connect to the PipeWire daemon");
            return false;
        }
        return true;
    }

    // Waits (the loop's lock held) until fnDone or the deadline; fnDone's value.
    bool Wait(const timespec& tsDeadline, const std::function<bool()>& fnDone)
    {
        // The deadline is an absolute time, so waking up early and waiting again does not extend
        // it. A signal says merely that something changed, which is why fnDone is asked after each
        // one, and once more when the time is up.
        timespec ts = tsDeadline;
        while (!fnDone()) {
            if (pw_thread_loop_timed_wait_full(pLoop, &ts) != 0)
                return fnDone();
        }
        return true;
    }

    // Turns a timeout into the absolute time that Wait() expects, by the loop's own clock. It
    // needs an open loop; a negative timeout counts as 0.
    timespec Deadline(int nTimeoutMs)
    {
        timespec ts {};
        pw_thread_loop_get_time(pLoop, &ts, qMax(0, nTimeoutMs) * SPA_NSEC_PER_MSEC);
        return ts;
    }

    // With the lock held: what must go before the connection does (streams, proxies, timers).
    void Close(const std::function<void()>& fnBeforeDisconnect = {})
    {
        // The order matters. Streams, proxies and timers go while the lock keeps the callbacks
        // out, then the connection. The lock is released before the stop, because stopping joins
        // the loop thread, which may need the lock to finish. The context uses the loop, so the
        // loop is destroyed last.
        if (pLoop != nullptr)
            pw_thread_loop_lock(pLoop);
        if (fnBeforeDisconnect)
            fnBeforeDisconnect();
        if (pCore != nullptr)
            pw_core_disconnect(pCore);
        if (pLoop != nullptr) {
            pw_thread_loop_unlock(pLoop);
            pw_thread_loop_stop(pLoop);
        }
        if (pContext != nullptr)
            pw_context_destroy(pContext);
        if (pLoop != nullptr)
            pw_thread_loop_destroy(pLoop);
        // With the pointers cleared, a second Close() has nothing left to tear down, and a null
        // pLoop tells the producer's methods that it is not running.
        pLoop = nullptr;
        pContext = nullptr;
        pCore = nullptr;
    }
};

// Watches the registry for a global of a type whose property has a value.
struct GlobalWatch {
    Connection connection;
    pw_registry* pRegistry = nullptr;
    spa_hook listener {};
    const char* pType = nullptr;
    QByteArray baKey;
    QByteArray baValue;
    // 0 stands for not found. PipeWire gives id 0 to its core object, so no node or metadata
    // object has it.
    quint32 nFound = 0;

    // Runs in the loop thread for each global the daemon announces. The first match is kept and
    // later ones are ignored; the signal then wakes the Wait() inside Find().
    static void onGlobal(
        void* pData, uint32_t nId, uint32_t, const char* pType, uint32_t, const spa_dict* pProps)
    {
        auto* pWatch = static_cast<GlobalWatch*>(pData);
        if (pWatch->nFound != 0 || pType == nullptr || std::strcmp(pType, pWatch->pType) != 0)
            return;
        const char* pValue = pProps != nullptr ? spa_dict_lookup(pProps, pWatch->baKey) : nullptr;
        if (pValue != nullptr && pWatch->baValue == pValue) {
            pWatch->nFound = nId;
            pw_thread_loop_signal(pWatch->connection.pLoop, false);
        }
    }

    // Returns the id of the first matching global, or 0 when none shows up in time. Binding the
    // registry makes the daemon announce the globals that exist already and then new ones as they
    // appear, so it does not matter whether the object is there before the call. nFd is taken
    // over.
    quint32 Find(int nFd, const char* pTypeWanted, const QByteArray& baKeyWanted,
        const QByteArray& baValueWanted, int nTimeoutMs)
    {
        QString strError;
        if (!connection.Open(nFd, "tavrel-test-watch", &strError))
            return 0;
        // Set before the listener is added, because onGlobal reads these fields from the loop
        // thread as soon as it can be called.
        pType = pTypeWanted;
        baKey = baKeyWanted;
        baValue = baValueWanted;
        // Static because the listener keeps a pointer to this table instead of a copy, so the
        // table has to outlive the registration.
        static const pw_registry_events events = [] {
            pw_registry_events e {};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = &GlobalWatch::onGlobal;
            return e;
        }();
        const timespec tsDeadline = connection.Deadline(nTimeoutMs);
        pw_thread_loop_lock(connection.pLoop);
        pRegistry = pw_core_get_registry(connection.pCore, PW_VERSION_REGISTRY, 0);
        if (pRegistry != nullptr) {
            pw_registry_add_listener(pRegistry, &listener, &events, this);
            connection.Wait(tsDeadline, [this] { return nFound != 0; });
        }
        pw_thread_loop_unlock(connection.pLoop);
        connection.Close([this] {
            if (pRegistry != nullptr) {
                spa_hook_remove(&listener);
                pw_proxy_destroy(reinterpret_cast<pw_proxy*>(pRegistry));
            }
        });
        // The loop thread has been stopped by Close(), so nFound can be read without the lock.
        return nFound;
    }
};

// Returns width * 4 * height bytes without gaps between rows, scaled to the stream's size if the
// picture differs, without keeping its proportions. An opaque red pixel becomes 00 00 ff ff in
// BGRA, 00 00 ff 00 in BGRx, ff 00 00 ff in RGBA and ff 00 00 00 in RGBx.
QByteArray PackPicture(const QImage& img, const PipeWireProducer::Options& options)
{
    QImage imgSized = img.size() == options.size
        ? img
        : img.scaled(options.size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const bool bRgbOrder
        = options.nFormat == PipeWireFormat::RGBx || options.nFormat == PipeWireFormat::RGBA;
    const bool bAlpha
        = options.nFormat == PipeWireFormat::BGRA || options.nFormat == PipeWireFormat::RGBA;
    // ARGB32 is B, G, R, A in memory on a little-endian machine; RGBA8888 is R, G, B, A anywhere.
    imgSized
        = imgSized.convertToFormat(bRgbOrder ? QImage::Format_RGBA8888 : QImage::Format_ARGB32);
    const int nRow = options.size.width() * 4;
    QByteArray ba(qsizetype(nRow) * options.size.height(), Qt::Uninitialized);
    for (int y = 0; y < options.size.height(); ++y) {
        char* pRow = ba.data() + qsizetype(y) * nRow;
        std::memcpy(pRow, imgSized.constScanLine(y), size_t(nRow));
        // The fourth byte of the x formats carries no meaning. Zeroing it means that a consumer
        // which mistakes it for alpha gets fully transparent pixels, not a picture that happens to
        // look right.
        if (!bAlpha) {
            for (int x = 3; x < nRow; x += 4)
                pRow[x] = 0;
        }
    }
    return ba;
}

spa_video_format SpaFormat(PipeWireFormat nFormat)
{
    switch (nFormat) {
    case PipeWireFormat::BGRx:
        return SPA_VIDEO_FORMAT_BGRx;
    case PipeWireFormat::RGBx:
        return SPA_VIDEO_FORMAT_RGBx;
    case PipeWireFormat::BGRA:
        return SPA_VIDEO_FORMAT_BGRA;
    case PipeWireFormat::RGBA:
        return SPA_VIDEO_FORMAT_RGBA;
    }
    // Reached only for a value outside the enumerators. Without a default case the compiler can
    // still warn when a new enumerator is not handled above.
    return SPA_VIDEO_FORMAT_BGRx;
}

} // namespace

// ---- the daemon ----

PipeWireHarness::PipeWireHarness()
    : dir(QDir::tempPath() + QStringLiteral("/tavrel-pipewire-XXXXXX"))
{
}

// Stops the daemons in the reverse of their starting order, so that each goes before the ones it
// was started on top of. Each gets 5 seconds to end by itself before it is killed.
PipeWireHarness::~PipeWireHarness()
{
    for (auto it = vecDaemons.rbegin(); it != vecDaemons.rend(); ++it) {
        QProcess& process = **it;
        if (process.state() == QProcess::NotRunning)
            continue;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // Done in the destructor's body, so the process objects are gone before the other members are
    // destroyed.
    vecDaemons.clear();
}

QString PipeWireHarness::Folder() const { return dir.path(); }

// Start() makes the run folder the daemons' XDG_RUNTIME_DIR, and pipewire-0 is the name PipeWire
// gives its socket there by default.
QString PipeWireHarness::SocketPath() const
{
    return dir.filePath(QStringLiteral("run/pipewire-0"));
}

QProcessEnvironment PipeWireHarness::Environment() const { return env; }

// Each call makes a new connection, and the caller owns the descriptor until it passes it on, as
// FindNode() does with GlobalWatch.
int PipeWireHarness::OpenRemote(QString* pError) const
{
    return ConnectLocalSocket(SocketPath(), pError);
}

// Returns 0 both when the daemon cannot be reached and when no node of that name appears within
// the timeout.
quint32 PipeWireHarness::FindNode(const QString& strName, int nTimeoutMs) const
{
    const int nFd = OpenRemote();
    if (nFd < 0)
        return 0;
    GlobalWatch watch;
    return watch.Find(nFd, PW_TYPE_INTERFACE_Node, PW_KEY_NODE_NAME, strName.toUtf8(), nTimeoutMs);
}

// The last 2000 bytes of what the program printed, empty if it has no log. StartDaemon() names the
// log after the program, so strProgram must be the same string in both.
QString PipeWireHarness::LogTail(const QString& strProgram) const
{
    QFile file(dir.filePath(strProgram + QStringLiteral(".log")));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray ba = file.readAll();
    return QString::fromLocal8Bit(ba.right(2000));
}

bool PipeWireHarness::StartDaemon(
    const QString& strProgram, const QStringList& lstArgs, QString* pError)
{
    auto pProcess = std::make_unique<QProcess>();
    pProcess->setProcessEnvironment(env);
    pProcess->setWorkingDirectory(dir.path());
    // Errors and normal output share one file, so LogTail() shows them together.
    pProcess->setProcessChannelMode(QProcess::MergedChannels);
    pProcess->setStandardOutputFile(dir.filePath(strProgram + QStringLiteral(".log")));
    // A test that crashes takes its daemons with it.
    pProcess->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // Linux ties the parent-death signal to the thread that made the child, not to the whole
    // process, so the thread calling Start() has to live as long as the daemons are needed.
    pProcess->start(strProgram, lstArgs);
    const bool bStarted = pProcess->waitForStarted(10000);
    // Kept even when the start failed: the error text below is read from it, and the destructor
    // skips processes that are not running. It also means that a harness which got this far
    // refuses a second Start().
    vecDaemons.push_back(std::move(pProcess));
    if (!bStarted && pError)
        *pError = QStringLiteral("cannot start %1: %2")
                      .arg(strProgram, vecDaemons.back()->errorString());
    return bStarted;
}

// Brings up the bus, then PipeWire, then WirePlumber, and returns true once the last one has
// announced itself. On failure the daemons already started stay up until the destructor, and the
// messages about a daemon that did not come up carry the end of its log.
bool PipeWireHarness::Start(QString* pError, int nTimeoutMs)
{
    QString strError;
    auto fnFail = [&](const QString& str) {
        if (pError)
            *pError = str;
        return false;
    };
    if (!vecDaemons.empty())
        return fnFail(QStringLiteral("already started"));
    if (!dir.isValid())
        return fnFail(QStringLiteral("no temporary folder: ") + dir.errorString());
    // One deadline for all the readiness checks, so a slow bus leaves less time for the daemons
    // after it. The wait for a process to launch, inside StartDaemon(), has its own limit and is
    // not cut short by this one.
    const QDeadlineTimer deadline(nTimeoutMs);
    const QDir root(dir.path());
    for (const char* pSub : { "run", "home", "config", "data", "state", "cache" })
        root.mkpath(QLatin1String(pSub));
    // A runtime folder must be open to its owner alone according to the XDG specification;
    // mkpath() leaves the mode to the process's umask.
    QFile::setPermissions(root.filePath(QStringLiteral("run")),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // The daemons must write nothing into the real home and talk to no desktop they find.
    env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), root.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), root.filePath(QStringLiteral("cache")));
    const QString strBus = root.filePath(QStringLiteral("run/bus"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + strBus);
    // Left in place, these could lead the daemons to the real desktop, or to another PipeWire or
    // configuration folder than the private ones set above.
    for (const char* pName : { "DISPLAY", "WAYLAND_DISPLAY", "PIPEWIRE_REMOTE",
             "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_CONFIG_DIR", "XDG_SESSION_TYPE" })
        env.remove(QLatin1String(pName));

    // A bus without service folders, so that nothing is started on demand behind our back.
    const QString strBusConfig = root.filePath(QStringLiteral("bus.conf"));
    QFile fileConfig(strBusConfig);
    if (!fileConfig.open(QIODevice::WriteOnly))
        return fnFail(QStringLiteral("cannot write ") + strBusConfig);
    fileConfig.write(QStringLiteral(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:path=%1</listen>\n"
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                         .arg(strBus)
                         .toUtf8());
    // Flushes the text to disk; dbus-daemon reads the file as soon as it starts and might
    // otherwise find it empty.
    fileConfig.close();

    // The condition is tested before the deadline, so it gets at least one try even when earlier
    // steps have used up the time.
    auto fnWaitFor = [&](const std::function<bool()>& fnReady) {
        while (!fnReady()) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(10);
        }
        return true;
    };
    if (!StartDaemon(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                QStringLiteral("--config-file=") + strBusConfig },
            pError))
        return false;
    if (!fnWaitFor([&] { return QFile::exists(strBus); }))
        return fnFail(QStringLiteral("the session bus did not start:\n") + LogTail("dbus-daemon"));

    if (!StartDaemon(QStringLiteral("pipewire"), {}, pError))
        return false;
    // A successful connection is the test here, not the existence of the socket file, because a
    // socket that is bound but not yet listening refuses clients.
    int nProbe = -1;
    if (!fnWaitFor([&] { return (nProbe = OpenRemote()) >= 0; }))
        return fnFail(QStringLiteral("pipewire did not start:\n") + LogTail("pipewire"));
    ::close(nProbe);

    // wireplumber announces its "default" metadata once it runs; its policy links the streams.
    if (!StartDaemon(QStringLiteral("wireplumber"), {}, pError))
        return false;
    const int nFd = OpenRemote(&strError);
    if (nFd < 0)
        return fnFail(strError);
    GlobalWatch watch;
    if (watch.Find(nFd, PW_TYPE_INTERFACE_Metadata, PW_KEY_METADATA_NAME, "default",
            int(qMax<qint64>(0, deadline.remainingTime())))
        == 0)
        return fnFail(QStringLiteral("wireplumber did not start:\n") + LogTail("wireplumber"));
    return true;
}

// ---- a producer ----

struct PipeWireProducer::Impl {
    // Held by reference, so the harness has to exist for as long as Start() may be called.
    const PipeWireHarness& harness;
    Options options;
    Connection connection;
    pw_stream* pStream = nullptr;
    spa_hook listener {};
    spa_source* pTimer = nullptr; // sends frames at the rate
    spa_source* pKick = nullptr; // runs cycles without a new frame

    // Under the loop's lock.
    QByteArray baPicture; // rows without filler, in the stream's layout
    // Stays 0 until the daemon has given the stream a node; Start() waits for it to change.
    quint32 nNodeId = 0;
    bool bStreaming = false;
    // Gates the timer alone: Show() and the start of streaming send a picture even while this is
    // false.
    bool bSending = true;
    QString strError;
    quint64 nSeq = 0;

    // Counted under the lock but read by FramesSent() without it, hence atomic.
    std::atomic<qint64> nSent { 0 };

    explicit Impl(const PipeWireHarness& h)
        : harness(h)
    {
    }

    void Close()
    {
        // The timers and the stream belong to the loop and the connection, so they go first.
        // Pointers still null are skipped, which lets a Start() that failed halfway end here too.
        connection.Close([this] {
            for (spa_source** ppSource : { &pTimer, &pKick }) {
                if (*ppSource != nullptr)
                    DestroySource(pw_thread_loop_get_loop(connection.pLoop), *ppSource);
                *ppSource = nullptr;
            }
            if (pStream != nullptr) {
                spa_hook_remove(&listener);
                pw_stream_destroy(pStream);
            }
            pStream = nullptr;
        });
    }

    // The timer exists only for a rate above 0, so the division is never by zero. A rate of 30
    // gives a period of 1000000000 / 30 = 33333333 ns.
    void ArmTimer(bool bOn)
    {
        if (pTimer == nullptr)
            return;
        UpdateTimer(pw_thread_loop_get_loop(connection.pLoop), pTimer,
            bOn ? SPA_NSEC_PER_SEC / options.nRate : 0);
    }

    // Writes the picture into a free buffer, queues it and runs a cycle of the graph, which hands
    // the buffer to the consumers: as a compositor does, the frame is ready before the cycle.
    void Send()
    {
        // Before a consumer is linked nothing is sent. The picture stays in baPicture, and
        // onStateChanged sends it when streaming begins.
        if (!bStreaming)
            return;
        // When the consumers still hold every buffer there is none to dequeue. No frame is counted
        // then, but the cycle below still runs, so buffers can move on.
        if (pw_buffer* pBuffer = pw_stream_dequeue_buffer(pStream)) {
            Fill(pBuffer->buffer);
            pw_stream_queue_buffer(pStream, pBuffer);
            ++nSent;
        }
        pw_stream_trigger_process(pStream);
    }

    static void onTimer(void* pData, uint64_t)
    {
        auto* p = static_cast<Impl*>(pData);
        if (p->bSending)
            p->Send();
    }

    // A cycle hands a consumer the buffer waiting for it, or nothing. A consumer that joined the
    // graph a moment after a cycle, or was still busy with the frame before, would otherwise see
    // the waiting frame only with the next change: a compositor's screen keeps changing, this
    // producer's does not.
    static void onKick(void* pData, uint64_t)
    {
        auto* p = static_cast<Impl*>(pData);
        if (p->bStreaming)
            pw_stream_trigger_process(p->pStream);
    }

    static void onStateChanged(
        void* pData, pw_stream_state, pw_stream_state nState, const char* pError)
    {
        auto* p = static_cast<Impl*>(pData);
        if (nState == PW_STREAM_STATE_ERROR)
            p->strError = QString::fromUtf8(pError != nullptr ? pError : "unknown error");
        // The node id is valid once the stream is at least paused, which happens without any
        // consumer; that is why Start() can return before anyone watches.
        if (nState == PW_STREAM_STATE_PAUSED || nState == PW_STREAM_STATE_STREAMING) {
            const uint32_t nId = pw_stream_get_node_id(p->pStream);
            if (nId != SPA_ID_INVALID)
                p->nNodeId = nId;
        }
        const bool bWasStreaming = p->bStreaming;
        p->bStreaming = nState == PW_STREAM_STATE_STREAMING;
        // The timers are touched only when streaming starts or ends, so a repeated state does not
        // restart their periods. The kick runs every 10 ms while streaming and is switched off by
        // a period of 0.
        if (p->bStreaming != bWasStreaming) {
            if (p->options.nRate > 0)
                p->ArmTimer(p->bStreaming && p->bSending);
            UpdateTimer(pw_thread_loop_get_loop(p->connection.pLoop), p->pKick,
                p->bStreaming ? 10 * SPA_NSEC_PER_MSEC : 0);
        }
        // A consumer that just started gets the picture at once, as from a compositor.
        if (p->bStreaming && !bWasStreaming)
            p->Send();
        // Wakes Start(), which waits for a node id or an error.
        pw_thread_loop_signal(p->connection.pLoop, false);
    }

    // Called when a format has been agreed on; a null param means that it was cleared. The answer
    // describes the buffers Fill() needs: one block each, in shared memory, with room for the
    // header.
    static void onParamChanged(void* pData, uint32_t nId, const spa_pod* pParam)
    {
        auto* p = static_cast<Impl*>(pData);
        if (pParam == nullptr || nId != SPA_PARAM_Format)
            return;
        // For 64 x 48 pixels with 16 bytes of row padding and an offset of 32, the stride is 64 *
        // 4 + 16 = 272 and the size 32 + 272 * 48 = 13088 bytes. Fill() demands the same total, so
        // the two calculations have to change together.
        const int nStride = p->options.size.width() * 4 + p->options.nRowPadding;
        const int nSize = p->options.nChunkOffset + nStride * p->options.size.height();
        uint8_t arrBuffer[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(arrBuffer, sizeof arrBuffer);
        const spa_pod* arrParams[2];
        arrParams[0] = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
                SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
                SPA_POD_Int(nSize), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(nStride),
                SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
        arrParams[1] = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                SPA_POD_Int(sizeof(spa_meta_header))));
        pw_stream_update_params(p->pStream, arrParams, 2);
    }

    // Lays the packed picture out with the offset and row padding the test asked for. Both gaps
    // get a fixed non-zero filler, so a consumer that ignores the chunk's offset or stride reads
    // filler into its picture.
    void Fill(spa_buffer* pBuffer)
    {
        spa_data& data = pBuffer->datas[0];
        const int nRow = options.size.width() * 4;
        const int nStride = nRow + options.nRowPadding;
        const int nOffset = options.nChunkOffset;
        const int nHeight = options.size.height();
        // A buffer that is not mapped or is too small gets an empty chunk, so the consumer does
        // not take its old content for a frame.
        if (data.data == nullptr || data.chunk == nullptr
            || data.maxsize < uint32_t(nOffset + nStride * nHeight)) {
            if (data.chunk != nullptr)
                data.chunk->size = 0;
            return;
        }
        auto* pBase = static_cast<uchar*>(data.data);
        std::memset(pBase, 0xa5, size_t(nOffset));
        for (int y = 0; y < nHeight; ++y) {
            uchar* pRow = pBase + nOffset + qsizetype(y) * nStride;
            std::memcpy(pRow, baPicture.constData() + qsizetype(y) * nRow, size_t(nRow));
            std::memset(pRow + nRow, 0xa5, size_t(options.nRowPadding));
        }
        // The size covers the rows with their padding but not the offset: 272 * 48 = 13056 bytes
        // in the example at onParamChanged.
        data.chunk->offset = uint32_t(nOffset);
        data.chunk->size = uint32_t(nStride * nHeight);
        data.chunk->stride = nStride;
        data.chunk->flags = SPA_CHUNK_FLAG_NONE;
        auto* pHeader = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(pBuffer, SPA_META_Header, sizeof(spa_meta_header)));
        // The header is there only if it was negotiated; without it the frame goes out unnumbered
        // and nSeq stays as it is.
        if (pHeader != nullptr) {
            pHeader->flags = 0;
            pHeader->offset = 0;
            pHeader->pts = -1;
            pHeader->dts_offset = 0;
            pHeader->seq = nSeq++;
        }
    }
};

PipeWireProducer::PipeWireProducer(const PipeWireHarness& harness)
    : pImpl(std::make_unique<Impl>(harness))
{
}

PipeWireProducer::~PipeWireProducer() { pImpl->Close(); }

// Returns true once the stream has a node id, not once it streams; that begins when a consumer is
// linked. The options stay fixed from then on, and a picture of another size is scaled to them.
bool PipeWireProducer::Start(
    const Options& options, const QImage& imgFirst, int nTimeoutMs, QString* pError)
{
    Impl& d = *pImpl;
    QString strError;
    auto fnFail = [&](const QString& str) {
        d.Close();
        if (pError)
            *pError = str;
        return false;
    };
    if (d.connection.pLoop != nullptr)
        return fnFail(QStringLiteral("already started"));
    if (options.size.isEmpty())
        return fnFail(QStringLiteral("empty picture size"));
    d.options = options;
    d.baPicture = PackPicture(imgFirst, options);
    const int nFd = d.harness.OpenRemote(&strError);
    if (nFd < 0 || !d.connection.Open(nFd, "tavrel-test-source", &strError))
        return fnFail(strError);
    const timespec tsDeadline = d.connection.Deadline(nTimeoutMs);

    // The process id and the counter keep node names apart: in process 4321 the first producer is
    // tavrel-test-source-4321-1 and the second tavrel-test-source-4321-2.
    static std::atomic<int> nProducers { 0 };
    const QByteArray baName = QStringLiteral("tavrel-test-source-%1-%2")
                                  .arg(QCoreApplication::applicationPid())
                                  .arg(++nProducers)
                                  .toUtf8();
    static const pw_stream_events events = [] {
        pw_stream_events e {};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &Impl::onStateChanged;
        e.param_changed = &Impl::onParamChanged;
        return e;
    }();

    // Held until the stream is set up, so no callback sees it half made. Wait() gives the lock up
    // while it sleeps, which lets the loop thread report the node id.
    pw_thread_loop_lock(d.connection.pLoop);
    d.pStream = pw_stream_new(d.connection.pCore, baName.constData(),
        pw_properties_new(
            PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, baName.constData(), nullptr));
    if (d.pStream != nullptr) {
        pw_stream_add_listener(d.pStream, &d.listener, &events, &d);
        pw_loop* pLoop = pw_thread_loop_get_loop(d.connection.pLoop);
        // With a rate of 0 there is no frame timer, and new frames come only from Show() and from
        // the start of streaming. The rate offered below is then 0/1, which stands for a variable
        // rate.
        if (options.nRate > 0)
            d.pTimer = AddTimer(pLoop, &Impl::onTimer, &d);
        d.pKick = AddTimer(pLoop, &Impl::onKick, &d);
        const spa_rectangle size { uint32_t(options.size.width()),
            uint32_t(options.size.height()) };
        const spa_fraction rate { uint32_t(qMax(0, options.nRate)), 1 };
        uint8_t arrBuffer[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(arrBuffer, sizeof arrBuffer);
        // One fixed format and size with no alternatives, so a consumer either accepts exactly
        // this or gets no stream.
        const spa_pod* pFormat = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
                SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                SPA_POD_Id(SpaFormat(options.nFormat)), SPA_FORMAT_VIDEO_size,
                SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
        // As the driver, the stream starts the graph's cycles itself through
        // pw_stream_trigger_process. Mapped buffers give Fill() a pointer it can write through.
        const auto nFlags = pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS);
        if (pw_stream_connect(d.pStream, PW_DIRECTION_OUTPUT, PW_ID_ANY, nFlags, &pFormat, 1) < 0)
            d.strError = QStringLiteral("cannot connect the stream");
        d.connection.Wait(tsDeadline, [&d] { return d.nNodeId != 0 || !d.strError.isEmpty(); });
    } else {
        d.strError = QStringLiteral("cannot make a stream");
    }
    // Copied while the lock is held, as the loop thread may change both. Failures are reported
    // after the unlock, because closing joins the loop thread, which could not finish while this
    // thread kept the lock.
    const quint32 nNode = d.nNodeId;
    strError = d.strError;
    pw_thread_loop_unlock(d.connection.pLoop);
    if (!strError.isEmpty())
        return fnFail(QStringLiteral("producer: ") + strError);
    if (nNode == 0)
        return fnFail(QStringLiteral("producer: no node id within %1 ms").arg(nTimeoutMs));
    return true;
}

// 0 before a successful Start().
quint32 PipeWireProducer::NodeId() const
{
    if (pImpl->connection.pLoop == nullptr)
        return 0;
    pw_thread_loop_lock(pImpl->connection.pLoop);
    const quint32 nId = pImpl->nNodeId;
    pw_thread_loop_unlock(pImpl->connection.pLoop);
    return nId;
}

void PipeWireProducer::Show(const QImage& img)
{
    Impl& d = *pImpl;
    if (d.connection.pLoop == nullptr)
        return;
    // Scaled and converted before the lock is taken, so a large picture does not hold up the loop
    // thread.
    const QByteArray baPicture = PackPicture(img, d.options);
    pw_thread_loop_lock(d.connection.pLoop);
    d.baPicture = baPicture;
    // Sends at once if a consumer is streaming, whatever SetSending() said; otherwise the new
    // picture is the first one the next consumer gets.
    d.Send();
    pw_thread_loop_unlock(d.connection.pLoop);
}

void PipeWireProducer::SetSending(bool bSending)
{
    Impl& d = *pImpl;
    if (d.connection.pLoop == nullptr)
        return;
    pw_thread_loop_lock(d.connection.pLoop);
    d.bSending = bSending;
    // While nothing streams, storing the flag is enough: onStateChanged reads it when streaming
    // begins. Pausing stops the frame timer but not the kick, so a frame already queued still
    // reaches its consumer.
    if (d.bStreaming)
        d.ArmTimer(bSending);
    pw_thread_loop_unlock(d.connection.pLoop);
}

// Counts the buffers queued by the timer, by Show() and at the start of streaming; cycles run by
// the kick add nothing.
qint64 PipeWireProducer::FramesSent() const { return pImpl->nSent; }
