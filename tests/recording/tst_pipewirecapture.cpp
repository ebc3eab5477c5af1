#include "recording/pipewirecapture.h"
#include "tests/support/pipewireharness.h"

#include <QTest>

#include <memory>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// The screen-cast stream unit against a private PipeWire daemon whose producer nodes play known
// pictures: the pixels under the capture rectangle at one and two stream pixels per logical
// pixel, in every layout, across a monitor's edge and across two monitors, the last frame kept
// when nothing more is sent, and the failures Connect reports.

Q_DECLARE_METATYPE(PipeWireFormat)

namespace {

// Generous: the daemon, its session manager and the sanitizer build may all be slow here.
const int kTimeoutMs = 20000;

// A picture in which every pixel differs from its neighbours in every channel, so a shift by
// one pixel, swapped channels or a wrong row length shows. nSeed sets one picture apart from
// another; the alpha (for the layouts that carry one) is not opaque, and must not matter.
QRgb PatternPixel(int x, int y, int nSeed)
{
    return qRgba((x * 37 + y * 11 + nSeed * 50) & 0xff, (x * 5 + y * 53 + nSeed * 90) & 0xff,
        (x * x + y * 7 + nSeed * 30) & 0xff, 0x80);
}

// The logical picture of a monitor; at nScale stream pixels per logical pixel each logical pixel
// becomes an nScale x nScale block, as a compositor renders a high-density monitor.
QImage Pattern(const QSize& sizeLogical, int nScale, int nSeed)
{
    QImage img(sizeLogical * nScale, QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y) {
        auto* pRow = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x)
            pRow[x] = PatternPixel(x / nScale, y / nScale, nSeed);
    }
    return img;
}

// What a grab of rcGlobal must give: the logical pattern of the monitor at rcMonitor, opaque,
// black outside it.
QImage Expected(const QRect& rcGlobal, const QRect& rcMonitor, int nSeed)
{
    QImage img(rcGlobal.size(), QImage::Format_RGB32);
    for (int y = 0; y < img.height(); ++y) {
        auto* pRow = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            const QPoint pt = rcGlobal.topLeft() + QPoint(x, y) - rcMonitor.topLeft();
            pRow[x] = rcMonitor.contains(rcGlobal.topLeft() + QPoint(x, y))
                ? (PatternPixel(pt.x(), pt.y(), nSeed) | 0xff000000u)
                : 0xff000000u;
        }
    }
    return img;
}

// The raw words compared, not QImage::pixel (which reports RGB32 as opaque whatever the fourth
// byte holds): the frames must really be opaque.
QString FirstDifference(const QImage& imgActual, const QImage& imgExpected)
{
    if (imgActual.format() != QImage::Format_RGB32)
        return QStringLiteral("format %1, not RGB32").arg(int(imgActual.format()));
    if (imgActual.size() != imgExpected.size())
        return QStringLiteral("size %1x%2, not %3x%4")
            .arg(imgActual.width())
            .arg(imgActual.height())
            .arg(imgExpected.width())
            .arg(imgExpected.height());
    for (int y = 0; y < imgActual.height(); ++y) {
        const auto* pA = reinterpret_cast<const QRgb*>(imgActual.constScanLine(y));
        const auto* pE = reinterpret_cast<const QRgb*>(imgExpected.constScanLine(y));
        for (int x = 0; x < imgActual.width(); ++x) {
            if (pA[x] != pE[x])
                return QStringLiteral("pixel %1,%2 is %3, not %4")
                    .arg(x)
                    .arg(y)
                    .arg(pA[x], 8, 16, QLatin1Char('0'))
                    .arg(pE[x], 8, 16, QLatin1Char('0'));
        }
    }
    return QString();
}

} // namespace

class TestPipeWireCapture : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void grabShowsThePictureUnderTheRectangle_data();
    void grabShowsThePictureUnderTheRectangle();
    void twoMonitorsUseTheOneHoldingTheCentre_data();
    void twoMonitorsUseTheOneHoldingTheCentre();
    void lastFrameStaysWhenNothingMoreIsSent_data();
    void lastFrameStaysWhenNothingMoreIsSent();
    void connectFailsWithAReason_data();
    void connectFailsWithAReason();

private:
    std::unique_ptr<PipeWireProducer> StartProducer(
        const PipeWireProducer::Options& options, const QImage& img);

    PipeWireHarness harness;
};

void TestPipeWireCapture::initTestCase()
{
    QString strError;
    QVERIFY2(harness.Start(&strError, kTimeoutMs), qPrintable(strError));
}

std::unique_ptr<PipeWireProducer> TestPipeWireCapture::StartProducer(
    const PipeWireProducer::Options& options, const QImage& img)
{
    auto pProducer = std::make_unique<PipeWireProducer>(harness);
    QString strError;
    if (!pProducer->Start(options, img, kTimeoutMs, &strError)) {
        qWarning("%s", qPrintable(strError));
        return nullptr;
    }
    return pProducer;
}

void TestPipeWireCapture::grabShowsThePictureUnderTheRectangle_data()
{
    QTest::addColumn<PipeWireFormat>("nFormat");
    QTest::addColumn<int>("nScale");
    QTest::addColumn<QRect>("rcLogical"); // the monitor as Connect is told (null: stream size)
    QTest::addColumn<QRect>("rcGrab");
    QTest::addColumn<int>("nRowPadding");
    QTest::addColumn<int>("nChunkOffset");

    // The monitor is 160x120 logical pixels; where rcLogical is null, at 0,0.
    const QRect rcAt0(0, 0, 160, 120);
    const QRect rcPlaced(1280, 200, 160, 120);
    auto fnRow = [](const char* pName, PipeWireFormat nFormat, int nScale, const QRect& rcLogical,
                     const QRect& rcGrab, int nRowPadding = 0, int nChunkOffset = 0) {
        QTest::newRow(pName) << nFormat << nScale << rcLogical << rcGrab << nRowPadding
                             << nChunkOffset;
    };
    fnRow("BGRx 1x", PipeWireFormat::BGRx, 1, QRect(), QRect(13, 7, 41, 29));
    fnRow("RGBx 1x", PipeWireFormat::RGBx, 1, rcAt0, QRect(13, 7, 41, 29));
    fnRow("BGRA 1x", PipeWireFormat::BGRA, 1, rcAt0, QRect(0, 0, 160, 120));
    fnRow("RGBA 1x", PipeWireFormat::RGBA, 1, rcAt0, QRect(100, 90, 60, 30));
    fnRow("BGRx 2x", PipeWireFormat::BGRx, 2, rcAt0, QRect(13, 7, 41, 29));
    fnRow("RGBx 2x", PipeWireFormat::RGBx, 2, rcAt0, QRect(13, 7, 41, 29));
    fnRow("BGRA 2x", PipeWireFormat::BGRA, 2, rcAt0, QRect(0, 0, 160, 120));
    fnRow("monitor placed in the layout", PipeWireFormat::BGRx, 2, rcPlaced,
        QRect(1300, 211, 50, 40));
    fnRow("stride wider than a row, data at an offset", PipeWireFormat::RGBx, 1, rcAt0,
        QRect(5, 3, 150, 110), 24, 100);
    fnRow("partly left of and below the monitor, 1x", PipeWireFormat::BGRx, 1, rcAt0,
        QRect(-10, 100, 40, 40));
    fnRow("partly right of the monitor, 2x", PipeWireFormat::RGBx, 2, rcPlaced,
        QRect(1420, 190, 50, 50));
}

void TestPipeWireCapture::grabShowsThePictureUnderTheRectangle()
{
    QFETCH(PipeWireFormat, nFormat);
    QFETCH(int, nScale);
    QFETCH(QRect, rcLogical);
    QFETCH(QRect, rcGrab);
    QFETCH(int, nRowPadding);
    QFETCH(int, nChunkOffset);

    const QSize sizeLogical(160, 120);
    PipeWireProducer::Options options;
    options.nFormat = nFormat;
    options.size = sizeLogical * nScale;
    options.nRowPadding = nRowPadding;
    options.nChunkOffset = nChunkOffset;
    auto pProducer = StartProducer(options, Pattern(sizeLogical, nScale, 1));
    QVERIFY(pProducer);

    PipeWireCapture capture;
    QString strError;
    QVERIFY2(capture.Connect(harness.OpenRemote(), { { pProducer->NodeId(), rcLogical } },
                 kTimeoutMs, &strError),
        qPrintable(strError));
    QCOMPARE(capture.StreamSize(0), options.size);
    const QRect rcMonitor = rcLogical.isNull() ? QRect(QPoint(0, 0), sizeLogical) : rcLogical;
    QString strDiff = FirstDifference(capture.Grab(rcGrab), Expected(rcGrab, rcMonitor, 1));
    QVERIFY2(strDiff.isEmpty(), qPrintable(strDiff));

    // A change on the screen is the next grab's picture.
    pProducer->Show(Pattern(sizeLogical, nScale, 2));
    QTRY_VERIFY_WITH_TIMEOUT(
        FirstDifference(capture.Grab(rcGrab), Expected(rcGrab, rcMonitor, 2)).isEmpty(),
        kTimeoutMs);
}

void TestPipeWireCapture::twoMonitorsUseTheOneHoldingTheCentre_data()
{
    QTest::addColumn<QRect>("rcGrab");
    QTest::addColumn<int>("nExpectedMonitor");
    QTest::addColumn<bool>("bSpans");

    // Monitor 0 at 0,0 (1x), monitor 1 to its right at 160,0 (2x); both 160x120 logical.
    QTest::newRow("inside the left") << QRect(10, 10, 50, 40) << 0 << false;
    QTest::newRow("inside the right") << QRect(200, 30, 50, 40) << 1 << false;
    QTest::newRow("centre on the right") << QRect(150, 10, 40, 20) << 1 << true;
    QTest::newRow("centre on the left") << QRect(120, 50, 60, 30) << 0 << true;
}

void TestPipeWireCapture::twoMonitorsUseTheOneHoldingTheCentre()
{
    QFETCH(QRect, rcGrab);
    QFETCH(int, nExpectedMonitor);
    QFETCH(bool, bSpans);

    const QSize sizeLogical(160, 120);
    const QRect arrMonitors[2]
        = { QRect(QPoint(0, 0), sizeLogical), QRect(QPoint(160, 0), sizeLogical) };
    PipeWireProducer::Options optLeft;
    optLeft.size = sizeLogical;
    PipeWireProducer::Options optRight;
    optRight.nFormat = PipeWireFormat::RGBx;
    optRight.size = sizeLogical * 2;
    auto pLeft = StartProducer(optLeft, Pattern(sizeLogical, 1, 3));
    auto pRight = StartProducer(optRight, Pattern(sizeLogical, 2, 4));
    QVERIFY(pLeft && pRight);

    PipeWireCapture capture;
    QString strError;
    QVERIFY2(capture.Connect(harness.OpenRemote(),
                 { { pLeft->NodeId(), arrMonitors[0] }, { pRight->NodeId(), arrMonitors[1] } },
                 kTimeoutMs, &strError),
        qPrintable(strError));
    QCOMPARE(capture.StreamSize(1), optRight.size);
    QCOMPARE(capture.SpansMonitors(rcGrab), bSpans);
    // The other monitor's share of the rectangle is black, not that monitor's pixels.
    const QString strDiff = FirstDifference(capture.Grab(rcGrab),
        Expected(rcGrab, arrMonitors[nExpectedMonitor], 3 + nExpectedMonitor));
    QVERIFY2(strDiff.isEmpty(), qPrintable(strDiff));
}

void TestPipeWireCapture::lastFrameStaysWhenNothingMoreIsSent_data()
{
    QTest::addColumn<int>("nRate");
    QTest::addColumn<bool>("bRemoveNode");

    QTest::newRow("frames only on change") << 0 << false;
    QTest::newRow("steady rate, then paused") << 30 << false;
    QTest::newRow("node removed") << 30 << true;
}

void TestPipeWireCapture::lastFrameStaysWhenNothingMoreIsSent()
{
    QFETCH(int, nRate);
    QFETCH(bool, bRemoveNode);

    const QSize size(96, 64);
    const QRect rcGrab(8, 8, 64, 48);
    PipeWireProducer::Options options;
    options.size = size;
    options.nRate = nRate;
    auto pProducer = StartProducer(options, Pattern(size, 1, 5));
    QVERIFY(pProducer);
    PipeWireCapture capture;
    QString strError;
    QVERIFY2(capture.Connect(
                 harness.OpenRemote(), { { pProducer->NodeId(), QRect() } }, kTimeoutMs, &strError),
        qPrintable(strError));

    pProducer->Show(Pattern(size, 1, 6));
    const QImage imgLast = Expected(rcGrab, QRect(QPoint(0, 0), size), 6);
    QTRY_VERIFY_WITH_TIMEOUT(FirstDifference(capture.Grab(rcGrab), imgLast).isEmpty(), kTimeoutMs);
    if (nRate > 0) {
        pProducer->SetSending(false);
        const qint64 nSent = pProducer->FramesSent();
        QTRY_COMPARE_WITH_TIMEOUT(capture.FramesReceived(), nSent, kTimeoutMs);
    } else {
        // A compositor with a still screen sent the first frame and the change, nothing else.
        QCOMPARE(capture.FramesReceived(), 2);
    }
    if (bRemoveNode)
        pProducer.reset();
    for (int i = 0; i < 3; ++i) {
        const QString strDiff = FirstDifference(capture.Grab(rcGrab), imgLast);
        QVERIFY2(strDiff.isEmpty(), qPrintable(strDiff));
    }
}

void TestPipeWireCapture::connectFailsWithAReason_data()
{
    QTest::addColumn<QString>("strCase");
    QTest::addColumn<QString>("strReason");

    QTest::newRow("no such node") << "node"
                                  << "has no node";
    QTest::newRow("a file, not a socket") << "file"
                                          << "not a socket";
    QTest::newRow("a socket nobody answers on") << "silent"
                                                << "did not answer";
    QTest::newRow("a socket closed at the other end") << "closed"
                                                      << "failed";
    QTest::newRow("no descriptor") << "none"
                                   << "no PipeWire remote";
}

void TestPipeWireCapture::connectFailsWithAReason()
{
    QFETCH(QString, strCase);
    QFETCH(QString, strReason);

    // The far end of a socket, to see that Connect closed the near end it was handed.
    int nPeer = -1;
    int nFd = -1;
    quint32 nNode = 1;
    int nTimeoutMs = kTimeoutMs;
    if (strCase == QLatin1String("node")) {
        nFd = harness.OpenRemote();
        nNode = 0x7ffffff0;
    } else if (strCase == QLatin1String("file")) {
        nFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    } else if (strCase == QLatin1String("silent") || strCase == QLatin1String("closed")) {
        int arrPair[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, arrPair), 0);
        nFd = arrPair[0];
        nPeer = arrPair[1];
        if (strCase == QLatin1String("closed")) {
            ::close(nPeer);
            nPeer = -1;
        } else {
            nTimeoutMs = 300; // the bound is what ends this case
        }
    }

    auto pCapture = std::make_unique<PipeWireCapture>();
    QString strError;
    QVERIFY(!pCapture->Connect(nFd, { { nNode, QRect() } }, nTimeoutMs, &strError));
    QVERIFY2(strError.contains(strReason), qPrintable(strError));
    QVERIFY(pCapture->Grab(QRect(0, 0, 16, 16)).isNull());
    pCapture.reset();
    if (nPeer >= 0) {
        // What the client wrote before giving up, then the end of the stream: closed.
        char arrBuffer[4096];
        ssize_t nRead = 0;
        while ((nRead = ::recv(nPeer, arrBuffer, sizeof arrBuffer, MSG_DONTWAIT)) > 0) { }
        ::close(nPeer);
        QCOMPARE(nRead, ssize_t(0));
    }
}

QTEST_GUILESS_MAIN(TestPipeWireCapture)
#include "tst_pipewirecapture.moc"
