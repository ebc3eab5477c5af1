#include "app/startup.h"

#include "app/desktopcheck.h"
#include "app/globalshortcuts.h"
#include "app/maindialog.h"
#include "app/quitsignals.h"
#include "app/shortcutsdialog.h"
#include "app/singleinstance.h"
#include "app/translation.h"
#include "recording/framestore.h"
#include "recording/sparememory.h"
#include "recording/tempgif.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QTimer>

#include <csignal>
#include <cstdio>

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

// The recording options of the command line, in the order they are carried out.
struct CxCommandOption {
    const QLatin1String& strCommand;
    const char* pszHelp;
};
const CxCommandOption kCommandOptions[] = {
    { SingleInstance::kStart, QT_TRANSLATE_NOOP("SingleInstance", "开始录制") },
    { SingleInstance::kStop, QT_TRANSLATE_NOOP("SingleInstance", "结束录制") },
    { SingleInstance::kToggle,
        QT_TRANSLATE_NOOP("SingleInstance", "未录制时开始录制，录制中则结束录制") },
    { SingleInstance::kPause, QT_TRANSLATE_NOOP("SingleInstance", "暂停或继续录制") },
};

void PrintError(const QString& strText)
{
    std::fprintf(stderr, "%s\n", qPrintable(strText));
    std::fflush(stderr);
}

} // namespace

void ChooseQtPlatform()
{
    const QByteArray strPlatform = PlatformToRequest(CxSessionEnv::Current());
    if (!strPlatform.isEmpty())
        qputenv("QT_QPA_PLATFORM", strPlatform);
}

int RunTavrel(QApplication& app)
{
    ReturnLargeBlocksAtOnce();
    // The program's table and Qt's own, so file dialogs and standard buttons speak the same
    // language as the rest of the window.
    const auto translators = InstallTranslations(InterfaceLocale(QLocale::system()));

    // tavrel FILE.gif opens that GIF in the frame editor, as the menu's Open Gif File does; this
    // is what a file manager's "Open with" runs.
    QCommandLineParser parser;
    parser.setApplicationDescription(
        SingleInstance::tr("Tavrel已在运行时，选项和FILE.gif交给正在运行的窗口。"));
    parser.addHelpOption();
    parser.addPositionalArgument(
        QStringLiteral("FILE.gif"), QStringLiteral("GIF to open in the frame editor"));
    for (const CxCommandOption& option : kCommandOptions)
        parser.addOption(QCommandLineOption(option.strCommand, SingleInstance::tr(option.pszHelp)));
    parser.process(app);
    QStringList lstFiles;
    for (const QString& strFile : parser.positionalArguments())
        lstFiles << QFileInfo(strFile).absoluteFilePath();
    QStringList lstCommands;
    for (const CxCommandOption& option : kCommandOptions)
        if (parser.isSet(option.strCommand))
            lstCommands << option.strCommand;

    // A run already on this desktop takes the command line, and this one ends; without a
    // session bus this run is on its own and carries out its command line itself.
    SingleInstance instance;
    switch (instance.Register()) {
    case SingleInstance::Second: {
        const QString strError = SingleInstance::SendToRunning(
            lstCommands.isEmpty() && lstFiles.isEmpty() ? QStringList(SingleInstance::kShow)
                                                        : lstCommands,
            lstFiles);
        if (strError.isEmpty())
            return 0;
        PrintError(SingleInstance::tr("tavrel：无法把命令交给正在运行的Tavrel：%1").arg(strError));
        return 1;
    }
    case SingleInstance::NoBus:
        PrintError(SingleInstance::tr("tavrel：找不到会话总线，本程序独立运行。"));
        break;
    case SingleInstance::First:
        break;
    }

    // Before anything is made that the way out must undo: from here on a logout, Ctrl+C or a
    // closed terminal ends the run like the close button does.
    QuitSignals quitSignals({ SIGTERM, SIGINT, SIGHUP });
    // What killed runs left behind goes first; then this run's own folder is made and locked,
    // so a run started meanwhile sees it in use from the start.
    RemoveStaleTempGifDirs();
    // Frames beyond what memory should hold go to files in the same private folder, which goes
    // with everything in it when the run ends.
    const QString strTempDir = TempGifDir();
    if (!strTempDir.isEmpty())
        CxFrameStore::Instance().SetSpill(strTempDir, CxFrameStore::nDefaultMemoryBytes);

    int nResult = 0;
    {
        MainDialog dlg;
        dlg.show();
        WarnWithoutCompositor(&dlg);
        if (auto* pShortcuts = dlg.findChild<GlobalShortcuts*>())
            ReportTakenShortcuts(pShortcuts->Apply(ReadShortcutSettings()), &dlg);
        // OpenGif while recording or encoding changes nothing: the worker owns the frames then.
        QObject::connect(&instance, &SingleInstance::openFileRequested, &dlg,
            [&dlg](const QString& strPath) { dlg.OpenGif(strPath); });
        QObject::connect(
            &instance, &SingleInstance::commandReceived, &dlg, [&dlg](const QString& strCommand) {
                if (strCommand != SingleInstance::kShow)
                    return;
                dlg.showNormal();
                dlg.raise();
                dlg.activateWindow();
            });
        if (!lstFiles.isEmpty()) {
            // From the event loop, so the window is up and the progress dialog has its parent
            // on screen; a file that cannot be read leaves the window open with a message.
            const QString strPath = lstFiles.first();
            QTimer::singleShot(0, &dlg, [&dlg, strPath] { dlg.OpenGif(strPath); });
        }
        // This run's own options act on its own window: --start and --toggle start a recording,
        // --stop and --pause find nothing to act on.
        for (const QString& strCommand : lstCommands)
            instance.Deliver(strCommand);
        nResult = app.exec();
    }
    return nResult;
}
