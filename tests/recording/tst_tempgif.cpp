// The run's private folder for temporary GIFs: only its owner may list, create or replace files
// in it, so no other local user can plant a link under a name the encoder is about to write.
#include <QDir>
#include <QStandardPaths>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include "recording/tempgif.h"

class TestTempGif : public QObject {
    Q_OBJECT
private slots:
    void privateFolderIsTheOwnersAlone()
    {
        const QString strDir = TempGifDir();
        QVERIFY(!strDir.isEmpty());
        struct stat st { };
        // lstat: the folder itself, never what a link in its place would point to.
        QCOMPARE(lstat(QFile::encodeName(strDir).constData(), &st), 0);
        QVERIFY(S_ISDIR(st.st_mode));
        QCOMPARE(st.st_uid, geteuid());
        QCOMPARE(int(st.st_mode & 07777), 0700);
        // Made once per run, inside the temporary location, and named by every temporary GIF.
        QCOMPARE(TempGifDir(), strDir);
        QCOMPARE(QFileInfo(strDir).absolutePath(),
            QFileInfo(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
                .absoluteFilePath());
        QCOMPARE(TempGifPath(1234), strDir + QStringLiteral("/1234.gif"));
    }
};

QTEST_GUILESS_MAIN(TestTempGif)
#include "tst_tempgif.moc"
