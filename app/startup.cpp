#include "app/startup.h"

#include "app/desktopcheck.h"
#include "app/maindialog.h"
#include "app/quitsignals.h"
#include "app/translation.h"
#include "recording/sparememory.h"
#include "recording/tempgif.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QTimer>

#include <csignal>

namespace {

// Without a compositing manager the see-through capture rectangle shows black, and black is
// what would be recorded. Said once, without blocking; the box goes with the window.
void WarnWithoutCompositor(QWidget* window)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb") || CompositingManagerRunning())
        return;
    auto* box = new QMessageBox(QMessageBox::Information, MainDialog::tr("Notice"),
        MainDialog::tr("未检测到合成管理器：捕获区域显示为黑色，录下的也只会是黑色。\n"
                       "请打开桌面的窗口合成功能，或启动一个合成管理器（例如 xcompmgr）。"),
        QMessageBox::Ok, window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace

int RunTavrel(QApplication& app)
{
    ReturnLargeBlocksAtOnce();
    // The program's table and Qt's own, so file dialogs and standard buttons speak the same
    // language as the rest of the window.
    const auto translators = InstallTranslations(InterfaceLocale(QLocale::system()));

    // tavrel FILE.gif opens that GIF in the frame editor, as the menu's Open Gif File does; this
    // is what a file manager's "Open with" runs.
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addPositionalArgument(
        QStringLiteral("FILE.gif"), QStringLiteral("GIF to open in the frame editor"));
    parser.process(app);
    const QStringList lstFiles = parser.positionalArguments();

    // Before anything is made that the way out must undo: from here on a logout, Ctrl+C or a
    // closed terminal ends the run like the close button does.
    QuitSignals quitSignals({ SIGTERM, SIGINT, SIGHUP });
    // What killed runs left behind goes first; then this run's own folder is made and locked,
    // so a run started meanwhile sees it in use from the start.
    RemoveStaleTempGifDirs();
    TempGifDir();

    int nResult = 0;
    {
        MainDialog dlg;
        dlg.show();
        WarnWithoutCompositor(&dlg);
        if (!lstFiles.isEmpty()) {
            // From the event loop, so the window is up and the progress dialog has its parent
            // on screen; a file that cannot be read leaves the window open with a message.
            const QString strPath = QFileInfo(lstFiles.first()).absoluteFilePath();
            QTimer::singleShot(0, &dlg, [&dlg, strPath] { dlg.OpenGif(strPath); });
        }
        nResult = app.exec();
    }
    return nResult;
}
