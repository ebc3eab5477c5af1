/*
 * Presses real keys on the X server from a second client and checks that the program's global
 * shortcuts answer, are released and are refused as they should be. The second client talks to the
 * server over its own connection, so a key can reach the program only by a grab, as when another
 * program has the focus. Signal spies, the labels of the capture window and scripted dialogs show
 * the outcome. Stored settings are cleared before each test, and NumLock is put back after it,
 * because both outlive a single test.
 */
#include "app/globalshortcuts.h"
#include "app/maindialog.h"
#include "app/settingsstore.h"
#include "app/shortcutsdialog.h"
#include "tests/preview/modal.h"

#include <QCheckBox>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>

// Global shortcuts: what another program's focus, lock keys and grabs do to them, how the
// capture window answers them, and what the settings dialog accepts.
class TestGlobalShortcuts : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void shortcutArrivesWhileAnotherProgramHasFocus_data();
    void shortcutArrivesWhileAnotherProgramHasFocus();
    void keysStayFreeUnlessTurnedOn_data();
    void keysStayFreeUnlessTurnedOn();
    void shortcutHeldByAnotherProgramIsReported();
    void shortcutStartsAndEndsARecording();
    void dialogRefusesUnusableShortcuts_data();
    void dialogRefusesUnusableShortcuts();
    void waylandSessionSaysWhy_data();
    void waylandSessionSaysWhy();
};

namespace {

// These are X key symbols, which KeyCode turns into the key codes of the running server. For Latin
// letters the symbol equals the character code, so 'r' and 'p' can be written directly.
const unsigned int kKeyControlL = 0xffe3;
const unsigned int kKeyAltL = 0xffe9;
const unsigned int kKeyShiftL = 0xffe1;
const unsigned int kKeyNumLock = 0xff7f;
const unsigned int kKeyR = 'r';
const unsigned int kKeyP = 'p';
const unsigned int kKeyF9 = 0xffc6;

// Another X client on the same display: it owns a focused window of its own, grabs keys as any
// program may, and types through XTEST, so the keys reach this program only through its grabs.
class OtherClient {
public:
    // The null arguments make it use the display named by DISPLAY, the same one the program under
    // test is on.
    OtherClient()
        : pConn(xcb_connect(nullptr, nullptr))
    {
        nRoot = xcb_setup_roots_iterator(xcb_get_setup(pConn)).data->root;
    }
    ~OtherClient()
    {
        if (nWindow != 0)
            xcb_destroy_window(pConn, nWindow);
        // Closing the connection also ends the key grabs this client still holds, including those
        // that Grab was told to keep.
        xcb_disconnect(pConn);
    }
    bool Usable() const { return xcb_connection_has_error(pConn) == 0; }

    // Maps a window of this client and gives it the keyboard focus.
    bool TakeFocus()
    {
        // The id stays in nWindow for the destructor. Zero means that no window was made.
        nWindow = xcb_generate_id(pConn);
        const xcb_screen_t* pScreen = xcb_setup_roots_iterator(xcb_get_setup(pConn)).data;
        xcb_create_window(pConn, XCB_COPY_FROM_PARENT, nWindow, nRoot, 10, 10, 200, 100, 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, pScreen->root_visual, 0, nullptr);
        xcb_map_window(pConn, nWindow);
        xcb_flush(pConn);
        // Focus can be set only once the window is viewable.
        return QTest::qWaitFor([this] {
            // Asking for the focus before the window is viewable is an error in X, and mapping may
            // take a while. Each poll therefore asks again and then reads back who has the focus.
            xcb_set_input_focus(pConn, XCB_INPUT_FOCUS_PARENT, nWindow, XCB_CURRENT_TIME);
            xcb_get_input_focus_reply_t* pReply
                = xcb_get_input_focus_reply(pConn, xcb_get_input_focus(pConn), nullptr);
            const bool bFocused = pReply != nullptr && pReply->focus == nWindow;
            std::free(pReply);
            return bFocused;
        });
    }

    // The mapping is a table with keysyms_per_keycode entries for each key code, starting at
    // min_keycode. With 7 entries per code and a lowest code of 8, a match at index 130 gives 8 +
    // 130 / 7 = 26. The result is 0 when no key carries the symbol.
    xcb_keycode_t KeyCode(unsigned int nKeySym)
    {
        const xcb_setup_t* pSetup = xcb_get_setup(pConn);
        const int nCount = pSetup->max_keycode - pSetup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t* pReply = xcb_get_keyboard_mapping_reply(
            pConn, xcb_get_keyboard_mapping(pConn, pSetup->min_keycode, nCount), nullptr);
        xcb_keycode_t nCode = 0;
        const xcb_keysym_t* pSyms = xcb_get_keyboard_mapping_keysyms(pReply);
        for (int i = 0; i < nCount * pReply->keysyms_per_keycode && nCode == 0; ++i)
            if (pSyms[i] == nKeySym)
                nCode = xcb_keycode_t(pSetup->min_keycode + i / pReply->keysyms_per_keycode);
        std::free(pReply);
        return nCode;
    }

    // True when this client could grab the key with exactly these modifiers (then released).
    bool Grab(unsigned int nKeySym, uint16_t nModifiers, bool bKeep = false)
    {
        const xcb_keycode_t nCode = KeyCode(nKeySym);
        // X lets one client hold a given key and modifier combination; a second one gets an error.
        // The checked request waits for that answer, so a missing error means that nobody else
        // held it.
        xcb_generic_error_t* pError = xcb_request_check(pConn,
            xcb_grab_key_checked(
                pConn, 1, nRoot, nModifiers, nCode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        const bool bGrabbed = pError == nullptr;
        std::free(pError);
        // With bKeep the grab lasts as long as this client does, which lets a test play the
        // program that got there first.
        if (bGrabbed && !bKeep)
            xcb_ungrab_key(pConn, nCode, nRoot, nModifiers);
        xcb_flush(pConn);
        return bGrabbed;
    }

    // Holds the keys down in order and lets them go in reverse, as fingers do.
    void Chord(const QList<unsigned int>& lstKeySyms)
    {
        for (unsigned int nKeySym : lstKeySyms)
            xcb_test_fake_input(
                pConn, XCB_KEY_PRESS, KeyCode(nKeySym), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        for (auto it = lstKeySyms.rbegin(); it != lstKeySyms.rend(); ++it)
            xcb_test_fake_input(
                pConn, XCB_KEY_RELEASE, KeyCode(*it), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        // The reply is of no interest, but the server sends it after handling the earlier requests
        // of this connection. All the key events have thus been processed when Chord returns.
        std::free(xcb_get_input_focus_reply(pConn, xcb_get_input_focus(pConn), nullptr));
    }

private:
    xcb_connection_t* pConn = nullptr;
    xcb_window_t nRoot = 0;
    xcb_window_t nWindow = 0;
};

// The combinations are the defaults of the settings type, which the tests below press as
// Ctrl+Alt+R for Start/End and Ctrl+Alt+P for Pause.
CxShortcutSettings TurnedOn()
{
    CxShortcutSettings settings;
    settings.bEnabled = true;
    return settings;
}

// Accepts either label, so it finds the button whether the window is idle or recording; null when
// no button carries one of them.
QPushButton* StartEndButton(MainDialog* dlg)
{
    for (QPushButton* pb : dlg->findChildren<QPushButton*>())
        if (pb->text() == QWidget::tr("开始") || pb->text() == MainDialog::tr("结束"))
            return pb;
    return nullptr;
}

} // namespace

// A failure here keeps Qt Test from running the other functions, so an unsuitable display gives
// one clear message instead of many failed waits.
void TestGlobalShortcuts::initTestCase()
{
    if (!GlobalShortcuts::WhyUnavailable().isEmpty())
        QFAIL(qPrintable(GlobalShortcuts::WhyUnavailable()));
    QVERIFY(OtherClient().Usable());
}

void TestGlobalShortcuts::init()
{
    // Tests below store shortcut settings, and a leftover "enabled" would spoil those that expect
    // the defaults.
    QSettings settings(kSettingsOrganisation, kSettingsApplication);
    settings.clear();
    settings.sync();
}

void TestGlobalShortcuts::cleanup()
{
    // A test that failed with NumLock on must not leave it on for the next one.
    OtherClient other;
    // The pointer query returns the state of the modifiers too. It needs a connection of its own,
    // as the one in OtherClient is private.
    xcb_connection_t* pConn = xcb_connect(nullptr, nullptr);
    xcb_query_pointer_reply_t* pReply = xcb_query_pointer_reply(pConn,
        xcb_query_pointer(pConn, xcb_setup_roots_iterator(xcb_get_setup(pConn)).data->root),
        nullptr);
    // Modifier 2 is where X keyboards usually carry NumLock. Pressing the key toggles it, so it is
    // pressed only when the bit is set.
    if (pReply != nullptr && (pReply->mask & XCB_MOD_MASK_2) != 0)
        other.Chord({ kKeyNumLock });
    std::free(pReply);
    xcb_disconnect(pConn);
}

void TestGlobalShortcuts::shortcutArrivesWhileAnotherProgramHasFocus_data()
{
    QTest::addColumn<QString>("strStartEnd");
    QTest::addColumn<QList<unsigned int>>("lstKeys");
    QTest::addColumn<bool>("bNumLock");
    QTest::addColumn<bool>("bPause");

    const QList<unsigned int> ctrlAltR { kKeyControlL, kKeyAltL, kKeyR };
    QTest::newRow("Ctrl+Alt+R: Start/End") << "Ctrl+Alt+R" << ctrlAltR << false << false;
    QTest::newRow("Ctrl+Alt+P: Pause")
        << "Ctrl+Alt+R" << QList<unsigned int> { kKeyControlL, kKeyAltL, kKeyP } << false << true;
    // NumLock adds a modifier bit to the key event, and an X grab matches modifiers exactly. The
    // shortcut arrives here only if the combination with that bit was taken as well.
    QTest::newRow("NumLock on") << "Ctrl+Alt+R" << ctrlAltR << true << false;
    QTest::newRow("changed to Ctrl+Shift+F9")
        << "Ctrl+Shift+F9" << QList<unsigned int> { kKeyControlL, kKeyShiftL, kKeyF9 } << false
        << false;
}

void TestGlobalShortcuts::shortcutArrivesWhileAnotherProgramHasFocus()
{
    QFETCH(QString, strStartEnd);
    QFETCH(QList<unsigned int>, lstKeys);
    QFETCH(bool, bNumLock);
    QFETCH(bool, bPause);

    CxShortcutSettings settings = TurnedOn();
    settings.seqStartEnd = QKeySequence(strStartEnd);
    GlobalShortcuts shortcuts;
    // Apply returns the combinations it could not get, so an empty list means that both are held
    // before any key is pressed.
    QCOMPARE(shortcuts.Apply(settings), QStringList());
    QSignalSpy spyStartEnd(&shortcuts, &GlobalShortcuts::startEndPressed);
    QSignalSpy spyPause(&shortcuts, &GlobalShortcuts::pausePressed);

    OtherClient other;
    QVERIFY(other.TakeFocus());
    if (bNumLock)
        other.Chord({ kKeyNumLock });
    other.Chord(lstKeys);
    QSignalSpy& spyExpected = bPause ? spyPause : spyStartEnd;
    QTRY_COMPARE_WITH_TIMEOUT(spyExpected.count(), 1, 10000);
    // Anything still queued is delivered before the sum is taken: one press must give one signal,
    // and none from the other shortcut.
    QCoreApplication::processEvents();
    QCOMPARE(spyStartEnd.count() + spyPause.count(), 1);
}

void TestGlobalShortcuts::keysStayFreeUnlessTurnedOn_data()
{
    // The number picks the way to a state without grabs: 0 applies the stored defaults, 1 applies
    // disabled settings after enabled ones, 2 destroys the object while its grabs are held.
    QTest::addColumn<int>("nHow");
    QTest::newRow("stored default") << 0;
    QTest::newRow("turned off again") << 1;
    QTest::newRow("object gone") << 2;
}

void TestGlobalShortcuts::keysStayFreeUnlessTurnedOn()
{
    QFETCH(int, nHow);
    auto shortcuts = std::make_unique<GlobalShortcuts>();
    if (nHow == 0) {
        QVERIFY(!ReadShortcutSettings().bEnabled);
        QCOMPARE(shortcuts->Apply(ReadShortcutSettings()), QStringList());
    } else {
        QCOMPARE(shortcuts->Apply(TurnedOn()), QStringList());
        if (nHow == 1)
            shortcuts->Apply(CxShortcutSettings());
        else
            shortcuts.reset();
    }
    // Only one client may grab a combination: another program gets it when this one holds none.
    OtherClient other;
    const uint16_t nCtrlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
    QVERIFY(other.Grab(kKeyR, nCtrlAlt));
    QVERIFY(other.Grab(kKeyP, nCtrlAlt));
    // The Caps Lock variant is a grab of its own, so it has to be free too; releasing just the
    // plain combination would show up here.
    QVERIFY(other.Grab(kKeyR, nCtrlAlt | XCB_MOD_MASK_LOCK));
}

void TestGlobalShortcuts::shortcutHeldByAnotherProgramIsReported()
{
    OtherClient holder;
    // Kept on purpose, so that the program's attempt on Ctrl+Alt+R finds it taken for the rest of
    // the test.
    QVERIFY(holder.Grab(kKeyR, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1, true));

    GlobalShortcuts shortcuts;
    QSignalSpy spyPause(&shortcuts, &GlobalShortcuts::pausePressed);
    QString strReported;
    ModalScript script;
    // The steps answer windows that open while RunShortcutsDialog is still running, so they are
    // queued before the call: first the dialog, then the report about the refused key.
    script
        .then<ShortcutsDialog>([](ShortcutsDialog* dlg) {
            dlg->chkEnabled->setChecked(true);
            dlg->accept();
        })
        .then<QMessageBox>([&](QMessageBox* box) {
            strReported = box->text();
            box->accept();
        });
    RunShortcutsDialog(&shortcuts);
    QTRY_VERIFY2(script.done(), qPrintable(script.failure()));
    QVERIFY2(strReported.contains(QLatin1String("Ctrl+Alt+R")), qPrintable(strReported));
    QVERIFY2(!strReported.contains(QLatin1String("Ctrl+Alt+P")), qPrintable(strReported));
    // One refused combination does not undo the user's choice: the setting is stored as enabled,
    // and the free shortcut stays in use.
    QVERIFY(ReadShortcutSettings().bEnabled);

    // The one that was free works all the same.
    OtherClient other;
    QVERIFY(other.TakeFocus());
    other.Chord({ kKeyControlL, kKeyAltL, kKeyP });
    QTRY_COMPARE_WITH_TIMEOUT(spyPause.count(), 1, 10000);
}

void TestGlobalShortcuts::shortcutStartsAndEndsARecording()
{
    MainDialog dlg;
    // Clear of the other client's window, which is placed at 10,10 and measures 200 x 100.
    dlg.move(700, 300);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    auto* pShortcuts = dlg.findChild<GlobalShortcuts*>();
    QVERIFY(pShortcuts != nullptr);
    // Applied to the window's own object rather than a new one, since that is the one whose
    // signals the window answers.
    QCOMPARE(pShortcuts->Apply(TurnedOn()), QStringList());
    QPushButton* pbCapture = StartEndButton(&dlg);
    QVERIFY(pbCapture != nullptr);

    OtherClient other;
    QVERIFY(other.TakeFocus());
    // Makes sure the press below cannot arrive as ordinary keyboard input of this window.
    QVERIFY(!dlg.isActiveWindow());
    other.Chord({ kKeyControlL, kKeyAltL, kKeyR });
    QTRY_COMPARE_WITH_TIMEOUT(pbCapture->text(), MainDialog::tr("结束"), 10000);
    auto* lblStatus = dlg.findChild<QLabel*>();
    // The label ends this way once frames have been counted, which shows that the recording really
    // runs before it is paused.
    QTRY_VERIFY_WITH_TIMEOUT(lblStatus->text().endsWith(QLatin1String(" Frames")), 10000);
    // Pause and Resume reach the window the same way, while the other program keeps the focus.
    QPushButton* pbPause = nullptr;
    for (QPushButton* pb : dlg.findChildren<QPushButton*>())
        if (pb->text() == MainDialog::tr("暂停"))
            pbPause = pb;
    QVERIFY(pbPause != nullptr);
    other.Chord({ kKeyControlL, kKeyAltL, kKeyP });
    QTRY_COMPARE_WITH_TIMEOUT(pbPause->text(), MainDialog::tr("继续"), 10000);
    other.Chord({ kKeyControlL, kKeyAltL, kKeyP });
    QTRY_COMPARE_WITH_TIMEOUT(pbPause->text(), MainDialog::tr("暂停"), 10000);
    other.Chord({ kKeyControlL, kKeyAltL, kKeyR });
    QTRY_COMPARE_WITH_TIMEOUT(pbCapture->text(), MainDialog::tr("开始"), 10000);
}

void TestGlobalShortcuts::dialogRefusesUnusableShortcuts_data()
{
    QTest::addColumn<QString>("strStartEnd");
    QTest::addColumn<QString>("strPause");
    // strNamed is the text that the refusal must mention.
    QTest::addColumn<QString>("strNamed");
    QTest::newRow("the same twice") << "Ctrl+Alt+R"
                                    << "Ctrl+Alt+R"
                                    << "";
    QTest::newRow("no Ctrl, Alt or Super") << "Shift+F9"
                                           << "Ctrl+Alt+P"
                                           << "Shift+F9";
    QTest::newRow("left empty") << "Ctrl+Alt+R"
                                << ""
                                << "";
}

void TestGlobalShortcuts::dialogRefusesUnusableShortcuts()
{
    QFETCH(QString, strStartEnd);
    QFETCH(QString, strPause);
    QFETCH(QString, strNamed);

    GlobalShortcuts shortcuts;
    QString strReported;
    bool bStillOpen = false;
    ModalScript script;
    script
        .then<ShortcutsDialog>([&](ShortcutsDialog* dlg) {
            dlg->chkEnabled->setChecked(true);
            dlg->edtStartEnd->setKeySequence(QKeySequence(strStartEnd));
            dlg->edtPause->setKeySequence(QKeySequence(strPause));
            dlg->accept();
            // Read between accept() and reject(): a refused dialog is still on screen at this
            // point. The reject() then closes it, so that RunShortcutsDialog can return.
            bStillOpen = dlg->isVisible();
            dlg->reject();
        })
        .then<QMessageBox>([&](QMessageBox* box) {
            strReported = box->text();
            box->accept();
        });
    RunShortcutsDialog(&shortcuts);
    QTRY_VERIFY2(script.done(), qPrintable(script.failure()));
    QVERIFY(bStillOpen);
    QVERIFY(!strReported.isEmpty());
    QVERIFY2(strReported.contains(strNamed), qPrintable(strReported));
    // A refused entry must leave no trace in the settings, although the box was ticked when OK was
    // given.
    QVERIFY(!ReadShortcutSettings().bEnabled);
    // Nothing was grabbed either.
    QVERIFY(OtherClient().Grab(kKeyR, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
}

void TestGlobalShortcuts::waylandSessionSaysWhy_data()
{
    QTest::addColumn<QString>("strPlatform");
    QTest::addColumn<QString>("strSession");
    QTest::addColumn<bool>("bAvailable");
    QTest::newRow("X11") << "xcb"
                         << "x11" << true;
    QTest::newRow("X11, session type unset") << "xcb"
                                             << "" << true;
    QTest::newRow("Wayland") << "wayland"
                             << "wayland" << false;
    QTest::newRow("XWayland") << "xcb"
                              << "wayland" << false;
    QTest::newRow("offscreen") << "offscreen"
                               << "" << false;
}

void TestGlobalShortcuts::waylandSessionSaysWhy()
{
    QFETCH(QString, strPlatform);
    QFETCH(QString, strSession);
    QFETCH(bool, bAvailable);
    // Platform and session type are handed in, so the Wayland rows run on the same X display as
    // the rest.
    const QString strWhy = GlobalShortcuts::WhyUnavailable(strPlatform, strSession);
    QCOMPARE(strWhy.isEmpty(), bAvailable);
    // Where the desktop cannot, the reason points at the command line, which it can bind.
    if (strSession == QLatin1String("wayland"))
        QVERIFY2(strWhy.contains(QLatin1String("tavrel --toggle")), qPrintable(strWhy));
}

QTEST_MAIN(TestGlobalShortcuts)
#include "tst_globalshortcuts.moc"
