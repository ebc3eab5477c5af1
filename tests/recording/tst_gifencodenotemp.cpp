// The worker's encoding when its private temporary folder cannot be made: every progress step is
// still reported, and no file is written anywhere.
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTest>

#include "recording/gifthread.h"
#include "recording/tempgif.h"
#include "tests/support/frames.h"

class TestGifEncodeNoTemp : public QObject {
    Q_OBJECT
private slots:
    void reportsEveryStepAndWritesNothing();
};

void TestGifEncodeNoTemp::reportsEveryStepAndWritesNothing()
{
    QVERIFY(TempGifDir().isEmpty());
    GifThread thread;
    for (int i = 0; i < 2; ++i)
        thread.lstImg.append(NewFrame(Filled(6, 4, qRgb(40 * i, 90, 200))));
    QSignalSpy spy(&thread, &GifThread::sendEncodeIngMsgToMain);
    const int nFileID = 4321;
    thread.GifEncode(nFileID);
    QList<int> lstSeen;
    for (const QList<QVariant>& args : spy)
        lstSeen.append(args.at(0).toInt());
    QCOMPARE(lstSeen, (QList<int> { 10, 10, 50, 91 }));
    // Nothing may land at the root, where the folder's name would be empty.
    QVERIFY(!QFile::exists(QStringLiteral("/%1.gif").arg(nFileID)));
}

int main(int argc, char* argv[])
{
    // The temporary location names a plain file, so no folder can be made in it. Set before
    // anything asks: the private folder is made once per run.
    qputenv("TMPDIR", QByteArrayLiteral(TAVREL_TEST_DATA "/recording/tst_gifencodenotemp.cpp"));
    QApplication app(argc, argv);
    TestGifEncodeNoTemp test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_gifencodenotemp.moc"
