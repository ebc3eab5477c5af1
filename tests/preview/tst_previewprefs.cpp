// The preview's remembered choices and its clipboard copy: the lossless compression a new preview
// runs when the setting asks for it (and only then), the setting and Save As's folder kept in the
// settings store across previews and on disk, and Copy handing the clipboard the GIF Save As
// would save, as data and as a file in the cache folder.

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <atomic>
#include <memory>

#include "dialogsteps.h"
#include "fixturegif.h"
#include "preview/compresscommand.h"
#include "preview/previewdialog.h"
#include "recording/tempgif.h"
#include "sorbex.h"
#include "tests/support/menuclick.h"

namespace {

const int kFileID = 4800;
const QList<QRgb> kPalette { qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255),
    qRgb(255, 255, 255) };
const QLatin1String kOrganisation("tavrel.org");
const QLatin1String kApplication("Tavrel");

// The run's own folders, set before the application exists: settings, cache and documents never
// touch the user's.
QString gstrRoot;
QString ConfigHome() { return gstrRoot + QStringLiteral("/config"); }
QString CacheHome() { return gstrRoot + QStringLiteral("/cache"); }
QString Documents() { return gstrRoot + QStringLiteral("/Documents"); }

// Every run the preview asks for, seen from the worker thread it runs on.
std::atomic<int> gnRuns { 0 };
std::atomic<int> gnLastColors { 0 };
int CountingCompress(int nColors, const char* input, const char* output)
{
    ++gnRuns;
    gnLastColors = nColors;
    return compress(nColors, input, output);
}

QByteArray ReadAll(const QString& strPath)
{
    QFile file(strPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The store's file as written to disk, which a later run reads.
QByteArray StoredSettings()
{
    return ReadAll(ConfigHome() + QStringLiteral("/tavrel.org/Tavrel.conf"));
}

// The frames an independent decoder shows, as full pictures.
QList<QImage> DecodedFrames(const QString& strPath)
{
    QList<QImage> frames;
    QImageReader reader(strPath);
    while (reader.canRead())
        frames.append(reader.read().convertToFormat(QImage::Format_RGB32));
    return frames;
}

// Chooses strTarget in the Save As file dialog, recording the folder it opened in.
void SaveVia(ModalScript& script, const QString& strTarget, QString* pStartFolder)
{
    script.then<QFileDialog>([=](QFileDialog* fd) {
        *pStartFolder = fd->directory().absolutePath();
        auto* edtName = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (!edtName)
            fd->reject();
        QVERIFY(edtName);
        edtName->setText(strTarget);
        static_cast<QDialog*>(fd)->accept();
    });
}

} // namespace

class TestPreviewPrefs : public QObject {
    Q_OBJECT

private:
    QTemporaryDir outDir; // where the tests save copies

    static QPushButton* Button(PreviewDialog& dlg, const char* strName)
    {
        return dlg.findChild<QPushButton*>(QLatin1String(strName));
    }

    // Writes the encoder's GIF (each preview removes it when it closes), opens a preview on it
    // and waits until it is on screen, when a compression the setting asks for has been queued.
    static std::unique_ptr<PreviewDialog> OpenPreview()
    {
        if (!fixture::WriteFile(TempGifPath(kFileID),
                fixture::MakeGif(fixture::Quadrants(64, 48, 4, kPalette), kPalette)))
            return nullptr;
        ModalScript guard; // an "invalid gif" box would wait for a click
        auto pDlg = std::make_unique<PreviewDialog>(nullptr, kFileID);
        pDlg->move(80, 80);
        pDlg->show();
        if (!QTest::qWaitForWindowExposed(pDlg.get()))
            return nullptr;
        return pDlg;
    }

    // Turns the gear menu's entry over as a user does, returning its text and whether it was
    // checked when the menu came up.
    static void ToggleCompressAfterCreate(PreviewDialog& dlg, QString* pText, bool* pWasChecked)
    {
        const MenuClickResult result
            = ClickToMenu(Button(dlg, "btnMore"), OpeningClick::Fast, [&](QMenu* menu) {
                  QCOMPARE(menu->actions().size(), 1);
                  QAction* action = menu->actions().first();
                  *pText = action->text();
                  *pWasChecked = action->isChecked();
                  menu->setActiveAction(action);
                  QTest::keyClick(menu, Qt::Key_Return);
              });
        QVERIFY2(result.strFailure.isEmpty(), qPrintable(result.strFailure));
        QVERIFY(result.bMenuUp);
    }

    static void SetCompressAfterCreate(const QVariant& value)
    {
        QSettings settings(kOrganisation, kApplication);
        if (value.isValid())
            settings.setValue(QStringLiteral("CompressAfterCreate"), value);
        else
            settings.remove(QStringLiteral("CompressAfterCreate"));
    }

private slots:
    void initTestCase()
    {
        // Qt's own file dialog, so the test can fill it in.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        QVERIFY(outDir.isValid());
        QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation), Documents());
        gpfnCompress = CountingCompress;
    }

    void init()
    {
        QFile::remove(TempGifPath(kFileID + 1));
        gnRuns = 0;
        gnLastColors = 0;
    }

    void compressesAfterCreateOnlyWhenAsked_data()
    {
        QTest::addColumn<QVariant>("stored"); // "CompressAfterCreate" in the store; invalid: none
        QTest::addColumn<bool>("bCompressed");
        QTest::newRow("never set") << QVariant() << false;
        QTest::newRow("turned off") << QVariant(false) << false;
        QTest::newRow("turned on") << QVariant(true) << true;
    }

    void compressesAfterCreateOnlyWhenAsked()
    {
        QFETCH(QVariant, stored);
        QFETCH(bool, bCompressed);
        SetCompressAfterCreate(stored);
        const QString strTitle = QStringLiteral("12K, 4F, 64X48");

        const std::unique_ptr<PreviewDialog> pDlg = OpenPreview();
        QVERIFY(pDlg);
        const QByteArray encoderGif = ReadAll(TempGifPath(kFileID));
        if (bCompressed) {
            QTRY_VERIFY(pDlg->windowTitle().startsWith(strTitle + QStringLiteral("; 压缩后:")));
            QCOMPARE(gnLastColors.load(), 256);
        } else {
            // What was posted at the first show has been delivered by now.
            QCoreApplication::processEvents();
            QCOMPARE(pDlg->windowTitle(), strTitle);
            QVERIFY(!QFileInfo::exists(TempGifPath(kFileID + 1)));
        }
        QCOMPARE(gnRuns.load(), bCompressed ? 1 : 0);

        const QString strTarget = outDir.filePath(QStringLiteral("created.gif"));
        QString strStart;
        ModalScript script;
        SaveVia(script, strTarget, &strStart);
        if (QFileInfo::exists(strTarget))
            AnswerMessageBox(script, QMessageBox::Yes); // the file dialog's "replace it?"
        QTest::mouseClick(Button(*pDlg, "btnSaveAs"), Qt::LeftButton);
        QVERIFY2(script.done(), qPrintable(script.failure()));

        const QByteArray saved = ReadAll(strTarget);
        if (!bCompressed) {
            QCOMPARE(saved, encoderGif);
            return;
        }
        QCOMPARE(saved, ReadAll(TempGifPath(kFileID + 1)));
        QVERIFY2(saved.size() <= encoderGif.size(),
            qPrintable(QStringLiteral("%1 > %2").arg(saved.size()).arg(encoderGif.size())));
        // Lossless: every frame shows what the encoder's did.
        QCOMPARE(DecodedFrames(strTarget), fixture::Quadrants(64, 48, 4, kPalette));
    }

    // Turned on in one preview, the next one compresses; turned off again, the one after does
    // not. The preview the choice was made in keeps the file it shows.
    void compressAfterCreateIsRemembered()
    {
        SetCompressAfterCreate(QVariant());
        QString strText;
        bool bWasChecked = true;
        {
            const std::unique_ptr<PreviewDialog> pDlg = OpenPreview();
            QVERIFY(pDlg);
            ToggleCompressAfterCreate(*pDlg, &strText, &bWasChecked);
            QCOMPARE(strText, QStringLiteral("生成后自动压缩（无损）"));
            QVERIFY(!bWasChecked);
            QCOMPARE(Button(*pDlg, "btnMore")->toolTip(), QStringLiteral("设置"));
            QCoreApplication::processEvents();
            QCOMPARE(gnRuns.load(), 0);
        }
        QVERIFY2(StoredSettings().contains("CompressAfterCreate=true"), StoredSettings());
        {
            const std::unique_ptr<PreviewDialog> pDlg = OpenPreview();
            QVERIFY(pDlg);
            QTRY_COMPARE(gnRuns.load(), 1);
            QTRY_VERIFY(pDlg->windowTitle().contains(QStringLiteral("; 压缩后:")));
            ToggleCompressAfterCreate(*pDlg, &strText, &bWasChecked);
            QVERIFY(bWasChecked);
        }
        QVERIFY2(StoredSettings().contains("CompressAfterCreate=false"), StoredSettings());
        {
            const std::unique_ptr<PreviewDialog> pDlg = OpenPreview();
            QVERIFY(pDlg);
            QCoreApplication::processEvents();
            QCOMPARE(gnRuns.load(), 1);
            QVERIFY(!pDlg->windowTitle().contains(QStringLiteral("; 压缩后:")));
        }
    }

    void copyPutsTheGifOnTheClipboard_data()
    {
        QTest::addColumn<bool>("bCompressed");
        QTest::newRow("the encoder's GIF") << false;
        QTest::newRow("the compressed GIF") << true;
    }

    void copyPutsTheGifOnTheClipboard()
    {
        QFETCH(bool, bCompressed);
        SetCompressAfterCreate(bCompressed);
        const QString strCache
            = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QLatin1Char('/');
        QVERIFY(strCache.startsWith(CacheHome() + QLatin1Char('/')));

        QString strFirst, strSecond;
        {
            const std::unique_ptr<PreviewDialog> pDlg = OpenPreview();
            QVERIFY(pDlg);
            QTRY_COMPARE(gnRuns.load(), bCompressed ? 1 : 0);
            QTRY_COMPARE(pDlg->windowTitle().contains(QStringLiteral("; 压缩后:")), bCompressed);
            const QByteArray shown = ReadAll(TempGifPath(kFileID + (bCompressed ? 1 : 0)));
            QVERIFY(!shown.isEmpty());

            for (QString* pCopy : { &strFirst, &strSecond }) {
                QTest::mouseClick(Button(*pDlg, "btnCopy"), Qt::LeftButton);
                const QMimeData* pData = QGuiApplication::clipboard()->mimeData();
                QVERIFY(pData);
                QCOMPARE(pData->data(QStringLiteral("image/gif")), shown);
                QVERIFY(pData->hasFormat(QStringLiteral("text/uri-list")));
                const QList<QUrl> urls = pData->urls();
                QCOMPARE(urls.size(), 1);
                QVERIFY(urls.first().isLocalFile());
                *pCopy = urls.first().toLocalFile();
                QVERIFY2(pCopy->startsWith(strCache), qPrintable(*pCopy));
                QCOMPARE(ReadAll(*pCopy), shown);
            }
            QVERIFY(strSecond != strFirst);
            QVERIFY2(!QFileInfo::exists(strFirst), "the earlier copy was left behind");
        }
        // The preview's temporary files go with it; the copy the clipboard names stays.
        QVERIFY(!QFileInfo::exists(TempGifPath(kFileID)));
        QVERIFY(QFileInfo::exists(strSecond));
        QCOMPARE(QGuiApplication::clipboard()->mimeData()->urls(),
            QList<QUrl> { QUrl::fromLocalFile(strSecond) });
    }

    // A cache folder that cannot be written says so and leaves the clipboard as it was.
    void copyToAnUnwritableCacheSaysSo()
    {
        SetCompressAfterCreate(false);
        QGuiApplication::clipboard()->setText(QStringLiteral("held before"));
        // A plain file where the cache folder should be: no folder can be made below it, even
        // by root.
        const QString strBlocker = gstrRoot + QStringLiteral("/not-a-folder");
        QVERIFY(fixture::WriteFile(strBlocker, "a file"));
        qputenv("XDG_CACHE_HOME", strBlocker.toLocal8Bit());
        const QString strFolder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);

        QString strTitle, strText;
        {
            const std::unique_ptr<PreviewDialog> pDlg = OpenPreview();
            QVERIFY(pDlg);
            ModalScript script;
            AnswerMessageBox(script, QMessageBox::Ok, &strTitle, &strText);
            QTest::mouseClick(Button(*pDlg, "btnCopy"), Qt::LeftButton);
            qputenv("XDG_CACHE_HOME", CacheHome().toLocal8Bit());
            QVERIFY2(script.done(), qPrintable(script.failure()));
            QVERIFY(pDlg->isVisible());
        }
        QCOMPARE(strTitle, QStringLiteral("复制失败"));
        QVERIFY2(strText.startsWith(QStringLiteral("无法在缓存文件夹 ") + strFolder),
            qPrintable(strText));
        const QMimeData* pData = QGuiApplication::clipboard()->mimeData();
        QVERIFY(pData);
        QCOMPARE(pData->text(), QStringLiteral("held before"));
        QVERIFY(!pData->hasFormat(QStringLiteral("image/gif")));
    }

    // The first Save As opens in the documents folder, every later one in the folder saved to
    // last, in the same preview and in a later one; a remembered folder that is gone falls back
    // to the documents folder.
    void saveAsStartsInTheLastFolder()
    {
        QSettings(kOrganisation, kApplication).remove(QStringLiteral("SaveAsFolder"));
        QTemporaryDir dirA(outDir.filePath(QStringLiteral("XXXXXX")));
        auto dirB = std::make_unique<QTemporaryDir>(outDir.filePath(QStringLiteral("XXXXXX")));
        const QString strA = QFileInfo(dirA.path()).absoluteFilePath();
        const QString strB = QFileInfo(dirB->path()).absoluteFilePath();
        QString strStart1, strStart2, strStart3, strStart4;
        {
            const std::unique_ptr<PreviewDialog> pDlg = OpenPreview();
            QVERIFY(pDlg);
            ModalScript script;
            SaveVia(script, strA + QStringLiteral("/a.gif"), &strStart1);
            QTest::mouseClick(Button(*pDlg, "btnSaveAs"), Qt::LeftButton);
            SaveVia(script, strB + QStringLiteral("/b.gif"), &strStart2);
            QTest::mouseClick(Button(*pDlg, "btnSaveAs"), Qt::LeftButton);
            QVERIFY2(script.done(), qPrintable(script.failure()));
        }
        QCOMPARE(strStart1, Documents());
        QCOMPARE(strStart2, strA);
        QVERIFY(QFileInfo::exists(strB + QStringLiteral("/b.gif")));
        QVERIFY2(StoredSettings().contains("SaveAsFolder=" + strB.toUtf8()), StoredSettings());
        {
            const std::unique_ptr<PreviewDialog> pDlg = OpenPreview();
            QVERIFY(pDlg);
            ModalScript script;
            script.then<QFileDialog>([&](QFileDialog* fd) {
                strStart3 = fd->directory().absolutePath();
                fd->reject();
            });
            QTest::mouseClick(Button(*pDlg, "btnSaveAs"), Qt::LeftButton);
            dirB.reset();
            script.then<QFileDialog>([&](QFileDialog* fd) {
                strStart4 = fd->directory().absolutePath();
                fd->reject();
            });
            QTest::mouseClick(Button(*pDlg, "btnSaveAs"), Qt::LeftButton);
            QVERIFY2(script.done(), qPrintable(script.failure()));
        }
        QCOMPARE(strStart3, strB);
        QCOMPARE(strStart4, Documents());
    }

    void cleanupTestCase() { gpfnCompress = compress; }
};

int main(int argc, char** argv)
{
    QTemporaryDir root;
    if (!root.isValid())
        return 1;
    gstrRoot = root.path();
    QDir().mkpath(ConfigHome());
    QDir().mkpath(Documents());
    fixture::WriteFile(ConfigHome() + QStringLiteral("/user-dirs.dirs"),
        "XDG_DOCUMENTS_DIR=\"" + Documents().toLocal8Bit() + "\"\n");
    qputenv("XDG_CONFIG_HOME", ConfigHome().toLocal8Bit());
    qputenv("XDG_CACHE_HOME", CacheHome().toLocal8Bit());
    QApplication app(argc, argv);
    TestPreviewPrefs test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_previewprefs.moc"
