// Undo of the editor's actions through CxEditCommand on a QUndoStack: after an action and its
// undo the frames, their pictures (by pixels and as the very same shared pictures), delays,
// captions and current row are what they were; redo brings back what the action made. And the
// keeper deletes exactly the frames that left the list.

#include <QUndoStack>
#include <QtTest>

#include <functional>

#include "captions/cxcaption.h"
#include "editing/editorstate.h"
#include "editing/frameops.h"
#include "recording/cxframe.h"
#include "tests/editing/framefixture.h"

namespace {

struct CaptionValue {
    QPoint pt;
    int nStart;
    int nEnd;
    QString strText;
    bool operator==(const CaptionValue& o) const
    {
        return pt == o.pt && nStart == o.nStart && nEnd == o.nEnd && strText == o.strText;
    }
};

// What a user could see of the editor, taken apart from CxEditorState so a fault in capturing
// states does not hide itself: deep copies of the pixels, not shared pictures.
struct Snapshot {
    QList<CxFrame*> frames;
    QList<qint64> keys; // which picture each frame holds
    QList<QImage> images;
    QList<int> delays;
    QList<CaptionValue> captions;
    int nRow = -1;
};

Snapshot Snap(const QList<CxFrame*>& frames, int nRow)
{
    Snapshot s;
    s.frames = frames;
    for (const CxFrame* frame : frames) {
        s.keys.append(frame->pPixmap->Key());
        s.images.append(frame->Image().convertToFormat(QImage::Format_RGB32).copy());
        s.delays.append(frame->nDelay);
    }
    for (const CxCaption* caption : std::as_const(glstCaptions))
        s.captions.append({ QPoint(caption->nX, caption->nY), caption->nStartFrame,
            caption->nEndFrame, caption->strCaption });
    s.nRow = nRow;
    return s;
}

void CompareSnapshots(const Snapshot& actual, const Snapshot& expected)
{
    QCOMPARE(actual.frames, expected.frames);
    QCOMPARE(actual.keys, expected.keys);
    QCOMPARE(actual.images, expected.images);
    QCOMPARE(actual.delays, expected.delays);
    QCOMPARE(actual.captions, expected.captions);
    QCOMPARE(actual.nRow, expected.nRow);
}

// Stops the test at the first difference rather than reporting every later one too.
#define COMPARE_SNAPSHOTS(actual, expected)                                                        \
    do {                                                                                           \
        CompareSnapshots(actual, expected);                                                        \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (false)

using Action = std::function<void(QList<CxFrame*>&)>;

} // namespace

class TestEditorState : public QObject {
    Q_OBJECT

private slots:
    void cleanup();
    void undoRestoresAndRedoReapplies_data();
    void undoRestoresAndRedoReapplies();
    void twoActionsUndoInTurn();
    void statesCompareByPixels();
    void keeperDeletesFramesThatLeft_data();
    void keeperDeletesFramesThatLeft();
};

void TestEditorState::cleanup() { FreeCaptions(); }

void TestEditorState::undoRestoresAndRedoReapplies_data()
{
    QTest::addColumn<Action>("action");
    QTest::addColumn<int>("nRowAfter");

    QTest::newRow("crop") << Action([](QList<CxFrame*>& f) {
        QVERIFY(CropFrames(f, glstCaptions, QRect(3, 2, 9, 7)));
    }) << 0;
    QTest::newRow("trim") << Action([](QList<CxFrame*>& f) {
        QCOMPARE(TrimFrames(f, 1, 3).size(), 3);
    }) << 1;
    QTest::newRow("every second frame")
        << Action([](QList<CxFrame*>& f) { QCOMPARE(RemoveEveryNthFrame(f, 2).size(), 3); }) << 2;
    QTest::newRow("speed 2x, all")
        << Action([](QList<CxFrame*>& f) { ChangeSpeed(f, {}, 2.0); }) << 3;
    QTest::newRow("speed 0.5x, selected") << Action([](QList<CxFrame*>& f) {
        ChangeSpeed(f, { 1, 2 }, 0.5);
    }) << 3;
    QTest::newRow("reverse, all") << Action([](QList<CxFrame*>& f) { ReverseFrames(f, {}); }) << 2;
    QTest::newRow("reverse, selected") << Action([](QList<CxFrame*>& f) {
        ReverseFrames(f, { 1, 2, 3 });
    }) << 1;
    QTest::newRow("yoyo") << Action([](QList<CxFrame*>& f) {
        QCOMPARE(YoyoFrames(f, {}).size(), 4);
    }) << 9;
    QTest::newRow("duplicates") << Action([](QList<CxFrame*>& f) {
        QCOMPARE(RemoveDuplicateFrames(f).size(), 2);
    }) << 0;
    QTest::newRow("caption moved and retexted") << Action([](QList<CxFrame*>&) {
        glstCaptions.first()->setPos(-4, 40);
        glstCaptions.first()->strCaption = "moved";
    }) << 3;
}

void TestEditorState::undoRestoresAndRedoReapplies()
{
    QFETCH(Action, action);
    QFETCH(int, nRowAfter);

    // AABCCD with delays 10..15, two captions, the editor on row 3.
    QList<CxFrame*> frames = fixture::Frames("AABCCD", {}, QSize(16, 12));
    CxFrameKeeper keeper(&frames);
    glstCaptions.append(new CxCaption(6));
    glstCaptions.append(new CxCaption(3));
    glstCaptions.last()->setPos(12, 1);
    glstCaptions.last()->nStartFrame = 2;
    int nRow = 3;

    const Snapshot snapBefore = Snap(frames, nRow);
    CxEditorState before = CaptureEditorState(frames, nRow);
    action(frames);
    if (QTest::currentTestFailed())
        return;
    keeper.Remember(frames);
    nRow = nRowAfter;
    const Snapshot snapAfter = Snap(frames, nRow);
    QUndoStack stack;
    stack.push(new CxEditCommand(QStringLiteral("action"), before, CaptureEditorState(frames, nRow),
        &frames, [&nRow](const CxEditorState& state) { nRow = state.nCurrentRow; }));
    COMPARE_SNAPSHOTS(Snap(frames, nRow), snapAfter); // the push itself changes nothing

    stack.undo();
    COMPARE_SNAPSHOTS(Snap(frames, nRow), snapBefore);
    QVERIFY(CaptureEditorState(frames, nRow) == before);
    stack.redo();
    COMPARE_SNAPSHOTS(Snap(frames, nRow), snapAfter);
    stack.undo();
    COMPARE_SNAPSHOTS(Snap(frames, nRow), snapBefore);

    stack.clear();
    keeper.Release();
    qDeleteAll(frames);
}

void TestEditorState::twoActionsUndoInTurn()
{
    QList<CxFrame*> frames = fixture::Frames("ABCDE", {}, QSize(16, 12));
    CxFrameKeeper keeper(&frames);
    glstCaptions.append(new CxCaption(5));
    int nRow = 0;
    QUndoStack stack;
    auto apply = [&](const Action& action, int nNewRow) {
        const CxEditorState before = CaptureEditorState(frames, nRow);
        action(frames);
        keeper.Remember(frames);
        nRow = nNewRow;
        stack.push(
            new CxEditCommand(QStringLiteral("action"), before, CaptureEditorState(frames, nRow),
                &frames, [&nRow](const CxEditorState& state) { nRow = state.nCurrentRow; }));
    };

    const Snapshot snap0 = Snap(frames, nRow);
    apply([](QList<CxFrame*>& f) { YoyoFrames(f, {}); }, 4);
    const Snapshot snap1 = Snap(frames, nRow);
    apply([](QList<CxFrame*>& f) { CropFrames(f, glstCaptions, QRect(4, 4, 4, 4)); }, 7);
    const Snapshot snap2 = Snap(frames, nRow);
    apply([](QList<CxFrame*>& f) { TrimFrames(f, 0, 5); }, 0);
    QCOMPARE(fixture::Word(frames), QStringLiteral("CB"));

    stack.undo();
    COMPARE_SNAPSHOTS(Snap(frames, nRow), snap2);
    stack.undo();
    COMPARE_SNAPSHOTS(Snap(frames, nRow), snap1);
    stack.undo();
    COMPARE_SNAPSHOTS(Snap(frames, nRow), snap0);
    stack.redo();
    COMPARE_SNAPSHOTS(Snap(frames, nRow), snap1);

    stack.clear();
    keeper.Release();
    qDeleteAll(frames);
}

void TestEditorState::statesCompareByPixels()
{
    QList<CxFrame*> frames = fixture::Frames("AB");
    const CxEditorState state = CaptureEditorState(frames, 0);

    // The same pixels in a picture of its own still compare equal.
    CxEditorState same = state;
    same.frames[1].pPicture = CxFrameStore::Instance().Store(state.frames[1].pPicture->Image());
    QVERIFY(same.frames[1].pPicture->Key() != state.frames[1].pPicture->Key());
    QVERIFY(same == state);

    CxEditorState onePixel = same;
    QImage img = onePixel.frames[1].pPicture->Image();
    img.setPixel(7, 5, qRgb(1, 2, 3));
    onePixel.frames[1].pPicture = CxFrameStore::Instance().Store(img);
    QVERIFY(onePixel != state);

    CxEditorState delay = state;
    delay.frames[0].nDelay += 1;
    QVERIFY(delay != state);
    CxEditorState row = state;
    row.nCurrentRow = 1;
    QVERIFY(row != state);
    CxEditorState order = state;
    order.frames.swapItemsAt(0, 1);
    QVERIFY(order != state);

    qDeleteAll(frames);
}

void TestEditorState::keeperDeletesFramesThatLeft_data()
{
    QTest::addColumn<bool>("bRelease"); // Release, or only the keeper's end

    QTest::newRow("release") << true;
    QTest::newRow("destructor") << false;
}

void TestEditorState::keeperDeletesFramesThatLeft()
{
    QFETCH(bool, bRelease);

    // A picture held here is held here alone exactly when its frame, the other holder, is gone.
    QList<CxFrame*> frames = fixture::Frames("ABCDE");
    auto* added = new CxFrame; // made during the session and then taken out again
    added->SetPicture(QImage(4, 4, QImage::Format_RGB32));
    QList<CxPicture> held;
    for (const CxFrame* frame : std::as_const(frames))
        held.append(frame->pPixmap);
    held.append(added->pPixmap);
    {
        CxFrameKeeper keeper(&frames);
        const QList<CxFrame*> lstTaken = TrimFrames(frames, 1, 3); // B C D
        frames.insert(1, lstTaken.at(1)); // C comes back
        keeper.Remember(added);
        frames.append(added);
        frames.removeLast();
        keeper.Remember(frames);
        if (bRelease) {
            keeper.Release();
            QCOMPARE(held.at(1).use_count(), 1);
        }
    }
    QCOMPARE(fixture::Word(frames), QStringLiteral("ACE"));
    const QList<bool> deleted { false, true, false, true, false, true }; // A B C D E added
    for (qsizetype i = 0; i < held.size(); ++i)
        QCOMPARE(held.at(i).use_count() == 1, deleted.at(i));
    qDeleteAll(frames);
}

QTEST_MAIN(TestEditorState)
#include "tst_editorstate.moc"
