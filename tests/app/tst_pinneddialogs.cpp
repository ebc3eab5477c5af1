#include "app/maindialog.h"
#include "recording/gifthread.h"
#include "tests/support/screenfixture.h"

#include <QApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#if __has_include(<xcb/xcb.h>)
#include <xcb/xcb.h>
#define TAVREL_TEST_XCB 1
#endif

// Dialogs and message boxes opened while the capture window is pinned ("On the Top"), under a
// real window manager: each must be stacked above the window, as the X server reports it.
class TestPinnedDialogs : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void dialogOpensAbovePinnedWindow_data();
    void dialogOpensAbovePinnedWindow();

private:
    QProcess procWm;
};

namespace {

#ifdef TAVREL_TEST_XCB

xcb_connection_t* Connection()
{
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

xcb_window_t Root() { return xcb_setup_roots_iterator(xcb_get_setup(Connection())).data->root; }

xcb_atom_t CheckAtom()
{
    xcb_connection_t* c = Connection();
    const char* pszName = "_NET_SUPPORTING_WM_CHECK";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, uint16_t(std::strlen(pszName)), pszName), nullptr);
    const xcb_atom_t nAtom = atom == nullptr ? XCB_ATOM_NONE : atom->atom;
    std::free(atom);
    return nAtom;
}

// A manager that was stopped leaves its check property on the root behind, and the next one
// may create its check window under the same id before it has taken over the screen.
void ForgetEarlierWindowManager()
{
    xcb_connection_t* c = Connection();
    xcb_delete_property(c, Root(), CheckAtom());
    // A round trip, so the deletion is done before the manager starts.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

bool WindowManagerRunning()
{
    xcb_connection_t* c = Connection();
    xcb_get_property_reply_t* prop = xcb_get_property_reply(
        c, xcb_get_property(c, 0, Root(), CheckAtom(), XCB_ATOM_WINDOW, 0, 1), nullptr);
    const bool bSet = prop != nullptr && xcb_get_property_value_length(prop) == 4;
    const xcb_window_t check
        = bSet ? *static_cast<const xcb_window_t*>(xcb_get_property_value(prop)) : 0;
    std::free(prop);
    if (!bSet)
        return false;
    // A manager that was killed leaves the property behind, naming a window that is gone.
    xcb_get_geometry_reply_t* geometry
        = xcb_get_geometry_reply(c, xcb_get_geometry(c, check), nullptr);
    std::free(geometry);
    return geometry != nullptr;
}

// The position of window's top-level ancestor (the window manager's frame around it) among the
// root's children, bottom first; -1 when it is not found.
int StackingIndex(xcb_window_t window)
{
    xcb_connection_t* c = Connection();
    const xcb_window_t root = Root();
    for (;;) {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
        if (tree == nullptr)
            return -1;
        const xcb_window_t parent = tree->parent;
        std::free(tree);
        if (parent == root)
            break;
        window = parent;
    }
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (tree == nullptr)
        return -1;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    int nIndex = -1;
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
        if (children[i] == window)
            nIndex = i;
    std::free(tree);
    return nIndex;
}

#endif

// Shows w and waits until the window manager has it on screen. A window mapped while the
// manager is still settling in is sometimes never shown; it is shown again, a bounded number
// of times.
bool ShowManaged(QWidget* w)
{
    for (int nAttempt = 0; nAttempt < 4; ++nAttempt) {
        w->show();
        if (QTest::qWaitForWindowExposed(w, 5000))
            return true;
        w->hide();
    }
    return false;
}

QPushButton* PinButton(MainDialog* dlg)
{
    for (QPushButton* pb : dlg->findChildren<QPushButton*>())
        if (pb->styleSheet().contains(QStringLiteral("ding.png")))
            return pb;
    return nullptr;
}

} // namespace

void TestPinnedDialogs::initTestCase()
{
#ifndef TAVREL_TEST_XCB
    QSKIP("built without xcb: the stacking order cannot be read");
#else
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs an X server");
    const QString strOpenbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (strOpenbox.isEmpty())
        QSKIP("openbox is not installed (tools/setup.sh installs it)");
    ForgetEarlierWindowManager();
    procWm.setProgram(strOpenbox);
    procWm.setArguments({ QStringLiteral("--sm-disable") });
    procWm.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    procWm.start();
    QVERIFY(procWm.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(WindowManagerRunning(), 20000);
#endif
}

void TestPinnedDialogs::cleanupTestCase()
{
    if (procWm.state() == QProcess::NotRunning)
        return;
    // Later tests on this display expect no window manager.
    procWm.terminate();
    if (!procWm.waitForFinished(10000)) {
        procWm.kill();
        procWm.waitForFinished(10000);
    }
}

void TestPinnedDialogs::init()
{
    QSettings settings(QStringLiteral("tavrel.org"), QStringLiteral("Tavrel"));
    settings.clear();
    settings.sync();
}

void TestPinnedDialogs::dialogOpensAbovePinnedWindow_data()
{
    QTest::addColumn<QString>("strSlot");
    QTest::addColumn<int>("nWindowHeight");
    QTest::newRow("About box") << QStringLiteral("ShowAboutDlg") << 400;
    QTest::newRow("output size dialog") << QStringLiteral("btnCreateClick") << 400;
    // Start with a rectangle too small to encode answers with a message box.
    QTest::newRow("message box") << QStringLiteral("btnCaptureClick") << 85;
}

void TestPinnedDialogs::dialogOpensAbovePinnedWindow()
{
#ifdef TAVREL_TEST_XCB
    QFETCH(QString, strSlot);
    QFETCH(int, nWindowHeight);
    auto dlg = std::make_unique<MainDialog>();
    dlg->move(150, 100);
    dlg->resize(500, nWindowHeight);
    QVERIFY(ShowManaged(dlg.get()));
    // Create needs a recording; one frame of its own size will do.
    auto* frame = new CxFrame;
    QImage img(200, 100, QImage::Format_RGB32);
    img.fill(Qt::gray);
    frame->SetPicture(img);
    dlg->findChild<GifThread*>()->lstImg.append(frame);

    QPushButton* pbTop = PinButton(dlg.get());
    QVERIFY(pbTop);
    pbTop->click();
    QVERIFY(pbTop->isChecked());
    QVERIFY(dlg->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(ShowManaged(dlg.get()));
    // The native window as it is now: changing the flags made a new one. The manager frames it
    // a little later; until then, and for a moment while it reparents, the window's place reads
    // -1, so each wait below keeps its first good reading instead of asking again as QTRY does.
    const auto mainWindow = [&dlg] { return xcb_window_t(dlg->windowHandle()->winId()); };
    QVERIFY(QTest::qWaitFor([&] { return StackingIndex(mainWindow()) >= 0; }, 10000));
    const xcb_window_t nMain = mainWindow();

    bool bChecked = false;
    int nDialogIndex = -1;
    int nMainIndex = -1;
    QString strSeen;
    RunWhenModal([&] {
        QWidget* w = QApplication::activeModalWidget();
        if (w == nullptr)
            return;
        // Closed however the checks end, so a failure cannot leave the dialog waiting.
        const auto closeDialog = qScopeGuard([w] { w->close(); });
        strSeen = QString::fromLatin1(w->metaObject()->className());
        const xcb_window_t nDialog = xcb_window_t(w->windowHandle()->winId());
        // The window manager stacks a new window once it has mapped its frame.
        QVERIFY(
            QTest::qWaitFor([&] { return w->isVisible() && StackingIndex(nDialog) >= 0; }, 10000));
        bChecked = QTest::qWaitFor(
            [&] {
                nDialogIndex = StackingIndex(nDialog);
                nMainIndex = StackingIndex(nMain);
                return nDialogIndex >= 0 && nMainIndex >= 0 && nDialogIndex > nMainIndex;
            },
            5000);
    });
    QVERIFY(QMetaObject::invokeMethod(dlg.get(), strSlot.toLatin1().constData()));
    QVERIFY2(bChecked,
        qPrintable(QStringLiteral("%1: dialog at %2, window at %3")
                       .arg(strSeen)
                       .arg(nDialogIndex)
                       .arg(nMainIndex)));
    QVERIFY(nDialogIndex > nMainIndex);
#endif
}

int main(int argc, char** argv)
{
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QApplication app(argc, argv);
    TestPinnedDialogs test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pinneddialogs.moc"
