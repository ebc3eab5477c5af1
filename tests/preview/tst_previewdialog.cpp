/*
 * Drives the preview dialog through its title, size, Save As, closing and error reports, and
 * checks the results in files on disk. Each test writes a GIF or other bytes under a numeric ID,
 * or nothing at all, then builds a dialog that finds its file by that ID alone. Answers to modal
 * dialogs are queued in a ModalScript before the click or constructor that raises them, and its
 * done() is checked right after. The temporary GIF has to be read while the dialog lives, since
 * destroying the dialog deletes it. Saved copies go below one shared output folder, mostly into a
 * fresh subfolder so that exact listings can be compared.
 */
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMovie>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <linux/capability.h>
#include <optional>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "dialogsteps.h"
#include "fixturegif.h"
#include "preview/previewdialog.h"
#include "recording/tempgif.h"

namespace {

// The same list is given to the frame painter and to the GIF writer, so decoded pixels can be
// compared exactly with the painted ones.
const QList<QRgb> kPalette { qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255),
    qRgb(255, 255, 255) };

// A file that cannot be opened gives an empty array, the same as an empty file.
QByteArray ReadAll(const QString& strPath)
{
    QFile file(strPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// While it lives, the calling thread loses the power to pass over file permissions (root's), so
// a test run as root meets the same refusal from a read-only folder as an ordinary user. Only the
// effective set changes, so the destructor can raise the powers again.
class PermissionChecksOn {
public:
    // Works on the calling thread only, so the save under test has to run on this thread to be
    // refused. If either system call fails, bLowered stays false and the destructor changes
    // nothing.
    PermissionChecksOn()
    {
        if (syscall(SYS_capget, &header, saved) != 0)
            return;
        // Version 3 of the interface carries 64 capability bits as two 32-bit words. The two bits
        // cleared here are numbers 1 and 2, so both lie in word 0 and the mask removed is binary
        // 110.
        __user_cap_data_struct lowered[2] = { saved[0], saved[1] };
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        bLowered = syscall(SYS_capset, &header, lowered) == 0;
    }
    ~PermissionChecksOn()
    {
        if (bLowered)
            syscall(SYS_capset, &header, saved);
    }
    // A copy would raise the powers again when it was destroyed, while the first object still
    // counted on them being off.
    PermissionChecksOn(const PermissionChecksOn&) = delete;
    PermissionChecksOn& operator=(const PermissionChecksOn&) = delete;

    // True when the powers were dropped, or when the user is not root and is held to file
    // permissions anyway. A test that relies on a refusal must check this first.
    bool isOn() const { return bLowered || geteuid() != 0; }

private:
    // The 0 is the process ID, which stands for the calling thread.
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct saved[2] {};
    bool bLowered = false;
};

} // namespace

// The preview on GIFs written by the fixture into the run's temporary folder, as the encoder
// would write them.
class TestPreviewDialog : public QObject {
    Q_OBJECT

private:
    QTemporaryDir outDir; // where the tests save copies

    // Writes a GIF of nFrames frames where a PreviewDialog given the same nID will look for it.
    // Returns a null string if the write fails, so callers can test isEmpty().
    static QString WriteTempGif(int nID, int w, int h, int nFrames)
    {
        const QString strPath = TempGifPath(nID);
        if (!fixture::WriteFile(
                strPath, fixture::MakeGif(fixture::Quadrants(w, h, nFrames, kPalette), kPalette)))
            return QString();
        return strPath;
    }

    // Finds the button by its object name, so renaming it in the dialog makes this return null.
    static QPushButton* SaveAsButton(PreviewDialog& dlg)
    {
        return dlg.findChild<QPushButton*>(QStringLiteral("btnSaveAs"));
    }

private slots:
    void initTestCase()
    {
        // Qt's own file dialog, so the test can fill it in; the program uses whatever the
        // platform offers.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        QVERIFY(!TempGifDir().isEmpty());
        QVERIFY(outDir.isValid());
    }

    void titleAndSizeFollowTheGif_data()
    {
        QTest::addColumn<int>("w");
        QTest::addColumn<int>("h");
        QTest::addColumn<int>("nFrames");
        QTest::addColumn<QString>("strTitle");
        QTest::addColumn<QSize>("szInner"); // dialog size less the margins and the button row
        // QSize() is invalid (-1 by -1), so this row checks the title and the movie but not the
        // dialog's size.
        QTest::newRow("120x90, 3 frames") << 120 << 90 << 3 << "32K, 3F, 120X90" << QSize();
        QTest::newRow("large GIF is clipped")
            << 1000 << 800 << 1 << "792K, 1F, 1000X800" << QSize(700, 500);
        QTest::newRow("small GIF gets 400x400")
            << 100 << 100 << 2 << "20K, 2F, 100X100" << QSize(400, 400);
    }

    void titleAndSizeFollowTheGif()
    {
        QFETCH(int, w);
        QFETCH(int, h);
        QFETCH(int, nFrames);
        QFETCH(QSize, szInner);
        // Gives each row its own file: the widths 120, 1000 and 100 become IDs 2120, 3000 and
        // 2100, clear of the IDs from 3001 up that the other tests use.
        const int nID = 2000 + w;
        QVERIFY(!WriteTempGif(nID, w, h, nFrames).isEmpty());

        PreviewDialog dlg(nullptr, nID);
        QTEST(dlg.windowTitle(), "strTitle");
        // The movie is reached through whichever label shows one; labels without a movie leave the
        // pointer as it is.
        QMovie* movie = nullptr;
        for (QLabel* lbl : dlg.findChildren<QLabel*>())
            movie = lbl->movie() ? lbl->movie() : movie;
        QVERIFY(movie);
        if (nFrames > 1)
            QCOMPARE(movie->state(), QMovie::Running); // the preview plays the animation
        QCOMPARE(movie->frameRect().size(), QSize(w, h));
        // For the small GIF, 400x400 is the size of the whole dialog. For the clipped one, szInner
        // is the picture area alone: with a margin of 9 and a button 25 high, 700x500 gives a
        // dialog of 718x552, as three margins count in the height and two in the width.
        if (szInner == QSize(400, 400)) {
            QCOMPARE(dlg.size(), szInner);
        } else if (szInner.isValid()) {
            const int m = dlg.layout()->contentsMargins().left();
            const int b = SaveAsButton(dlg)->height();
            QCOMPARE(dlg.size(), QSize(szInner.width() + 2 * m, szInner.height() + 3 * m + b));
        }
    }

    void saveAsWritesTheGif()
    {
        const int nID = 3001;
        const QString strTemp = WriteTempGif(nID, 120, 90, 3);
        const QString strTarget = outDir.filePath(QStringLiteral("copy.gif"));
        PreviewDialog dlg(nullptr, nID);
        dlg.show();

        QString strCaption;
        QStringList filters;
        ModalScript script;
        // Queued before the click because the click returns only once the file dialog has been
        // answered.
        ChooseInFileDialog(script, strTarget, &strCaption, &filters);
        QTest::mouseClick(SaveAsButton(dlg), Qt::LeftButton);

        QVERIFY2(script.done(), qPrintable(script.failure()));
        QCOMPARE(strCaption, QStringLiteral("另存为"));
        QCOMPARE(filters,
            (QStringList { QStringLiteral("gif(*.gif)"), QStringLiteral("webp(*.webp)"),
                QStringLiteral("mp4(*.mp4)"), QStringLiteral("webm(*.webm)") }));
        QVERIFY(dlg.isVisible());
        // Byte for byte: saving as GIF copies the file and does not encode it again. dlg must
        // still exist here, or strTemp would be gone.
        QCOMPARE(ReadAll(strTarget), ReadAll(strTemp));

        // An independent decoder reads the copy back: three frames of the known quadrants.
        QImageReader reader(strTarget);
        const QList<QImage> want = fixture::Quadrants(120, 90, 3, kPalette);
        for (const QImage& frame : want) {
            // QImage equality also compares the pixel format, so the decoder's format is converted
            // before the comparison.
            const QImage got = reader.read().convertToFormat(QImage::Format_RGB32);
            QCOMPARE(got, frame);
        }
        // No fourth frame may follow the three expected ones.
        QVERIFY(!reader.canRead());
    }

    void cancellingSaveAsWritesNothing()
    {
        const int nID = 3002;
        WriteTempGif(nID, 40, 30, 1);
        PreviewDialog dlg(nullptr, nID);
        dlg.show();
        // The folder is shared with other tests and may already hold their copies, so the listing
        // is compared with itself rather than with an empty one. Hidden files are included to
        // catch a temporary file with a leading dot.
        const QStringList before = QDir(outDir.path()).entryList(QDir::Files | QDir::Hidden);
        ModalScript script;
        script.then<QFileDialog>([](QFileDialog* fd) { fd->reject(); });
        QTest::mouseClick(SaveAsButton(dlg), Qt::LeftButton);
        QVERIFY2(script.done(), qPrintable(script.failure()));
        QVERIFY(dlg.isVisible());
        QCOMPARE(QDir(outDir.path()).entryList(QDir::Files | QDir::Hidden), before);
    }

    void saveAsAddsTheSuffixToANameWithout_data()
    {
        QTest::addColumn<QString>("strTyped"); // within a fresh folder
        QTest::addColumn<QString>("strSaved");
        QTest::newRow("no suffix") << "copy"
                                   << "copy.gif";
        // The dot already typed is used, giving "copy.gif" and not "copy..gif".
        QTest::newRow("ends in a dot") << "copy."
                                       << "copy.gif";
        // Only the last part of the path is searched for a suffix; the dot in "clips.d" does not
        // count.
        QTest::newRow("a folder name with a dot") << "clips.d/copy"
                                                  << "clips.d/copy.gif";
        QTest::newRow("gif kept") << "copy.gif"
                                  << "copy.gif";
        QTest::newRow("upper-case suffix kept") << "COPY.GIF"
                                                << "COPY.GIF";
        // The suffix stays although it names no known format, and the bytes written are still
        // those of the GIF.
        QTest::newRow("another suffix kept") << "clip.anim"
                                             << "clip.anim";
    }

    void saveAsAddsTheSuffixToANameWithout()
    {
        QFETCH(QString, strTyped);
        QFETCH(QString, strSaved);
        const int nID = 3007;
        const QString strTemp = WriteTempGif(nID, 40, 30, 2);
        // A new folder for each row, with the X's replaced by random characters, so the listing at
        // the end can demand exactly one file.
        QTemporaryDir dir(outDir.filePath(QStringLiteral("XXXXXX")));
        // For a plain name this is ".", which mkpath accepts as already there; for "clips.d/copy"
        // it is "clips.d", which must exist before saving into it.
        const QString strSubdir = QFileInfo(strTyped).path();
        QVERIFY(QDir(dir.path()).mkpath(strSubdir));
        PreviewDialog dlg(nullptr, nID);
        dlg.show();

        QString strCaption;
        QStringList filters;
        ModalScript script;
        ChooseInFileDialog(script, dir.filePath(strTyped), &strCaption, &filters);
        QTest::mouseClick(SaveAsButton(dlg), Qt::LeftButton);
        QVERIFY2(script.done(), qPrintable(script.failure()));
        QCOMPARE(ReadAll(dir.filePath(strSaved)), ReadAll(strTemp));
        // The copy alone, under that one name.
        QCOMPARE(QDir(dir.filePath(strSubdir)).entryList(QDir::Files | QDir::Hidden),
            QStringList { QFileInfo(strSaved).fileName() });
    }

    void addedSuffixAsksBeforeReplacing_data()
    {
        QTest::addColumn<bool>("bReplace");
        QTest::addColumn<QString>("strSecond"); // typed when the file dialog comes back; "": cancel
        QTest::newRow("replaced") << true << "";
        QTest::newRow("kept, then cancelled") << false << "";
        QTest::newRow("kept, then another name") << false << "other";
    }

    // The file dialog asks before replacing the name it returns, so a file that only the added
    // suffix names is asked about here.
    void addedSuffixAsksBeforeReplacing()
    {
        QFETCH(bool, bReplace);
        QFETCH(QString, strSecond);
        const int nID = 3008;
        const QString strTemp = WriteTempGif(nID, 40, 30, 2);
        QTemporaryDir dir(outDir.filePath(QStringLiteral("XXXXXX")));
        const QString strExisting = dir.filePath(QStringLiteral("copy.gif"));
        // Recognisably not a GIF, so the check after the save can tell the old contents from the
        // new.
        const QByteArray old("the GIF saved yesterday");
        QVERIFY(fixture::WriteFile(strExisting, old));
        PreviewDialog dlg(nullptr, nID);
        dlg.show();

        QString strCaption, strBoxTitle, strBoxText, strOfferedAgain;
        QStringList filters;
        bool bNoIsDefault = false;
        ModalScript script;
        // The name typed is "copy", which does not exist, so the file dialog accepts it without a
        // question of its own. Only "copy.gif" exists, and the message box queued next asks about
        // that.
        ChooseInFileDialog(script, dir.filePath(QStringLiteral("copy")), &strCaption, &filters);
        script.then<QMessageBox>([&](QMessageBox* box) {
            strBoxTitle = box->windowTitle();
            strBoxText = box->text();
            bNoIsDefault = box->defaultButton() == box->button(QMessageBox::No);
            // If the box lacks the expected button it is rejected, so the modal loop ends and the
            // checks below can run instead of the test hanging.
            QAbstractButton* btn = box->button(bReplace ? QMessageBox::Yes : QMessageBox::No);
            if (btn)
                btn->click();
            else
                box->reject();
        });
        // Only a refusal brings the file dialog back. Queuing this step for the "replaced" row
        // would leave the script unfinished and fail done().
        if (!bReplace) {
            script.then<QFileDialog>([&](QFileDialog* fd) {
                auto* edtName = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                strOfferedAgain = edtName ? edtName->text() : QString();
                if (!edtName || strSecond.isEmpty()) {
                    fd->reject();
                    return;
                }
                edtName->setText(dir.filePath(strSecond));
                // accept() is protected in QFileDialog but public in QDialog. The call is virtual,
                // so the file dialog's own handling still runs.
                static_cast<QDialog*>(fd)->accept();
            });
        }
        QTest::mouseClick(SaveAsButton(dlg), Qt::LeftButton);
        QVERIFY2(script.done(), qPrintable(script.failure()));

        QCOMPARE(strBoxTitle, QStringLiteral("另存为"));
        QCOMPARE(strBoxText, strExisting + QStringLiteral(" 已存在。\n要替换它吗？"));
        QVERIFY(bNoIsDefault);
        QCOMPARE(ReadAll(strExisting), bReplace ? ReadAll(strTemp) : old);
        // Listed in the name order entryList uses, so "copy.gif" comes before "other.gif".
        QStringList files { QStringLiteral("copy.gif") };
        if (!bReplace) {
            // The name comes back as it was typed, without the added suffix.
            QCOMPARE(strOfferedAgain, QStringLiteral("copy"));
            if (!strSecond.isEmpty()) {
                QCOMPARE(
                    ReadAll(dir.filePath(strSecond + QStringLiteral(".gif"))), ReadAll(strTemp));
                files << strSecond + QStringLiteral(".gif");
            }
        }
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), files);
    }

    void savingOverAnExistingFile_data()
    {
        QTest::addColumn<QString>("strHow");
        QTest::addColumn<bool>("bSaved");
        QTest::newRow("replaced") << "plain" << true;
        QTest::newRow("disk full keeps the old file") << "full" << false;
        QTest::newRow("read-only folder keeps the old file") << "readonly" << false;
    }

    void savingOverAnExistingFile()
    {
        QFETCH(QString, strHow);
        QFETCH(bool, bSaved);
        const int nID = 3003;
        const QString strTemp = WriteTempGif(nID, 120, 90, 2);
        QTemporaryDir dir(outDir.filePath(QStringLiteral("XXXXXX")));
        const QString strTarget = dir.filePath(QStringLiteral("old.gif"));
        const QByteArray old("an older file that must survive a failed save");
        QVERIFY(fixture::WriteFile(strTarget, old));

        PreviewDialog dlg(nullptr, nID);
        dlg.show();
        QString strCaption, strBoxTitle, strBoxText;
        QStringList filters;
        ModalScript script;
        ChooseInFileDialog(script, strTarget, &strCaption, &filters);
        // A message box is expected only when the save fails; on success a queued answer would
        // never be used.
        if (!bSaved)
            AnswerMessageBox(script, QMessageBox::Ok, &strBoxTitle, &strBoxText);

        rlimit saved {};
        // Held in an optional so that the powers are dropped just around the click and can be
        // given back before the checks.
        std::optional<PermissionChecksOn> checks;
        if (strHow == QLatin1String("full")) {
            // A file size limit makes every write past it fail as a full disk would; the signal
            // it raises is ignored so the write reports the error instead.
            std::signal(SIGXFSZ, SIG_IGN);
            getrlimit(RLIMIT_FSIZE, &saved);
            // Only the soft limit is lowered. The hard limit stays, so the old value can be
            // restored without privileges. The GIF has to be longer than 4096 bytes for this row
            // to fail as intended.
            rlimit small = saved;
            small.rlim_cur = 4096;
            setrlimit(RLIMIT_FSIZE, &small);
        } else if (strHow == QLatin1String("readonly")) {
            // Without write permission no file can be created, renamed or removed in the folder.
            // Execute permission is kept so that the files inside can still be reached.
            QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
            checks.emplace();
            QVERIFY2(checks->isOn(), "cannot make root meet file permissions");
        }
        QTest::mouseClick(SaveAsButton(dlg), Qt::LeftButton);
        if (strHow == QLatin1String("full"))
            setrlimit(RLIMIT_FSIZE, &saved);
        // The limit, the powers and the permissions are all restored before the first check,
        // because a failing QVERIFY returns at once and would leave them in force for later tests.
        // The folder must also be writable again for QTemporaryDir to delete it.
        checks.reset();
        QFile::setPermissions(
            dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        QVERIFY2(script.done(), qPrintable(script.failure()));
        QVERIFY(dlg.isVisible());
        if (bSaved) {
            QCOMPARE(ReadAll(strTarget), ReadAll(strTemp));
            QVERIFY(strBoxTitle.isEmpty());
        } else {
            QCOMPARE(strBoxTitle, QStringLiteral("保存失败"));
            // The message has to name the file that could not be saved.
            QVERIFY2(strBoxText.contains(strTarget), qPrintable(strBoxText));
            QCOMPARE(ReadAll(strTarget), old);
        }
        // No half-written file is left beside the target.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
            QStringList { QStringLiteral("old.gif") });
    }

    void endingThePreviewRemovesItsFile_data()
    {
        QTest::addColumn<bool>("bEdit");
        QTest::addColumn<int>("nResult");
        QTest::newRow("closed") << false << int(QDialog::Rejected);
        QTest::newRow("edit requested") << true << int(QDialog::Accepted);
    }

    void endingThePreviewRemovesItsFile()
    {
        QFETCH(bool, bEdit);
        const int nID = 3004;
        const QString strTemp = WriteTempGif(nID, 60, 40, 2);
        const QString strOther
            = WriteTempGif(nID + 1, 60, 40, 1); // not the dialog's: no compression ran
        // Allocated on the heap so that the end of exec() and the destruction can be told apart:
        // the file must outlast the first and go with the second.
        auto* dlg = new PreviewDialog(nullptr, nID);
        ModalScript script;
        // Runs once exec() has brought the dialog up, and ends it either through its edit slot,
        // called by name, or by closing it.
        script.then<PreviewDialog>([bEdit](PreviewDialog* w) {
            if (bEdit)
                QMetaObject::invokeMethod(w, "btnEdit");
            else
                w->close();
        });
        QTEST(dlg->exec(), "nResult");
        QVERIFY(QFileInfo::exists(strTemp)); // still there while the dialog exists
        delete dlg;
        QVERIFY(!QFileInfo::exists(strTemp));
        QVERIFY(QFileInfo::exists(strOther));
        // No dialog owned this file, so the test removes it itself.
        QFile::remove(strOther);
    }

    void unreadableGifIsReportedAndStillOpens()
    {
        const int nID = 3005;
        QVERIFY(fixture::WriteFile(TempGifPath(nID), "not a GIF at all"));
        QString strTitle, strText;
        ModalScript script;
        // Queued before the dialog is built, because the constructor itself shows the box and
        // waits for the answer.
        AnswerMessageBox(script, QMessageBox::Ok, &strTitle, &strText);
        PreviewDialog dlg(nullptr, nID);
        QVERIFY2(script.done(), qPrintable(script.failure()));
        QCOMPARE(strTitle, QStringLiteral("invalid gif"));
        QCOMPARE(strText, TempGifPath(nID));
        QCOMPARE(dlg.windowTitle(), QStringLiteral("0K, -1F, 0X0")); // what QMovie reports for it
    }

    void missingGifIsReported()
    {
        QString strTitle;
        ModalScript script;
        AnswerMessageBox(script, QMessageBox::Ok, &strTitle);
        // No test here writes a file with ID 3006, so the constructor finds nothing to open.
        PreviewDialog dlg(nullptr, 3006);
        QVERIFY2(script.done(), qPrintable(script.failure()));
        QCOMPARE(strTitle, QStringLiteral("invalid gif"));
    }
};

// Creates the QApplication that widgets need before any test slot runs.
QTEST_MAIN(TestPreviewDialog)
#include "tst_previewdialog.moc"
