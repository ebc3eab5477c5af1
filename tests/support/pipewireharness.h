#pragma once
// A private PipeWire daemon for tests and benchmarks, and video source nodes on it that play
// pictures the caller chooses, so screen-cast capture is tested without a compositor.
//
//   PipeWireHarness harness;                   // one per test program (initTestCase)
//   QVERIFY2(harness.Start(&strError), ...);   // dbus-daemon, pipewire, wireplumber
//   PipeWireProducer producer(harness);
//   producer.Start(options, imgFirst, 10000, &strError);
//   capture.Connect(harness.OpenRemote(), { { producer.NodeId(), rcLogical } }, 10000, &strError);
//   producer.Show(imgNext);                    // one more frame, as a compositor sends on change
//
// Everything the daemons write (HOME, XDG_* folders, the runtime folder with the sockets, their
// logs) lives in one temporary folder that goes with the harness. Node ids change every run: take
// them from the producer (NodeId) or look them up by name (FindNode).
// Only Qt Core and libpipewire are used, so benchmarks link it as well as tests.

#include <QImage>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <vector>

class QProcess;

class PipeWireHarness {
public:
    PipeWireHarness();
    // Stops what Start started, by process id, the last started first, and removes the folder.
    ~PipeWireHarness();
    PipeWireHarness(const PipeWireHarness&) = delete;
    PipeWireHarness& operator=(const PipeWireHarness&) = delete;

    // Starts a session bus of its own (wireplumber will not run without one), pipewire and
    // wireplumber, and waits up to nTimeoutMs until the session manager is at work. False with
    // the reason (and the end of the failing daemon's log) in *pError.
    bool Start(QString* pError, int nTimeoutMs = 20000);

    // The daemon's socket (what a client's PIPEWIRE_REMOTE or a portal's remote connects to),
    // and the folder all of it lives in.
    QString SocketPath() const;
    QString Folder() const;

    // The environment the daemons run in, for child processes that should reach this daemon
    // (pw-dump, gst-launch-1.0 ... ! pipewiresink): private HOME and XDG_* folders, the private
    // session bus, no X or Wayland display.
    QProcessEnvironment Environment() const;

    // A new descriptor connected to the daemon, owned by the caller: what a screen-cast portal's
    // OpenPipeWireRemote hands out. -1, with the reason in *pError, when the daemon is not there.
    int OpenRemote(QString* pError = nullptr) const;

    // The id of the node whose node.name is strName, once the daemon announces it (waiting up to
    // nTimeoutMs), for producers started as other processes; 0 when none appears in time.
    quint32 FindNode(const QString& strName, int nTimeoutMs) const;

private:
    bool StartDaemon(const QString& strProgram, const QStringList& lstArgs, QString* pError);
    QString LogTail(const QString& strProgram) const;

    QTemporaryDir dir;
    QProcessEnvironment env;
    std::vector<std::unique_ptr<QProcess>> vecDaemons;
};

// The pixel layouts a compositor offers for screen casts, named by their byte order in memory.
enum class PipeWireFormat { BGRx, RGBx, BGRA, RGBA };

// A video source node on a harness's daemon, as a compositor's screen cast looks to a client: a
// driver that sends a frame of the current picture when a consumer starts, when the picture
// changes (Show) and, with a rate, at that rate as well. Frames go out in shared-memory buffers
// (MemFd) with a header; the picture is written in the chosen layout, with filler bytes before
// the first row and after every row when asked, so that a consumer that ignores the chunk's
// offset or stride sees the filler. In the layouts without alpha the fourth byte is 0; in the
// others it is the picture's (straight) alpha.
class PipeWireProducer {
public:
    struct Options {
        PipeWireFormat nFormat = PipeWireFormat::BGRx;
        QSize size { 160, 120 };
        int nRate = 0; // frames per second sent without a change; 0: only on start and Show
        int nRowPadding = 0; // filler bytes after each row
        int nChunkOffset = 0; // filler bytes before the first row
    };

    explicit PipeWireProducer(const PipeWireHarness& harness);
    // Removes the node (its consumers see it go) and disconnects. From any thread.
    ~PipeWireProducer();
    PipeWireProducer(const PipeWireProducer&) = delete;
    PipeWireProducer& operator=(const PipeWireProducer&) = delete;

    // Creates the node showing imgFirst (scaled to options.size if it differs) and waits up to
    // nTimeoutMs until the daemon has given it an id. False with the reason in *pError.
    bool Start(const Options& options, const QImage& imgFirst, int nTimeoutMs, QString* pError);

    // The node's id on the daemon (0 before Start succeeded).
    quint32 NodeId() const;

    // The picture of the following frames; sends one at once when a consumer is streaming.
    void Show(const QImage& img);

    // With a rate: stops sending frames (false) or goes on (true). Show still sends one.
    void SetSending(bool bSending);

    // Frames handed to the daemon so far.
    qint64 FramesSent() const;

private:
    struct Impl;
    std::unique_ptr<Impl> pImpl;
};
