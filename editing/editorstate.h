#pragma once
// What an editing action can change, as values: the frames in their order with each frame's
// picture and delay, the captions, and the current row. A stored picture never changes and is
// shared by whoever shows it, so a state costs a few bytes per frame, not a copy of its pixels;
// undo keeps one state before and one after every action, which restores exactly what was there,
// whatever the action did.

#include <QList>
#include <QUndoCommand>

#include <functional>

#include "captions/cxcaption.h"
#include "recording/framestore.h"

class CxFrame;

struct CxEditorState {
    struct Frame {
        CxFrame* pFrame = nullptr; // the frame object itself: identity survives reordering
        CxPicture pPicture; // its picture at the time (the very one the frame held)
        int nDelay = 0;
    };
    QList<Frame> frames; // in list order
    QList<CxCaption> captions; // values, in drawing order (selection flags included)
    int nCurrentRow = -1; // the editor's current row; -1: none

    // Same frames in the same order with the same pictures (by pixels) and delays, the same
    // caption values and the same current row.
    bool operator==(const CxEditorState& other) const;
    bool operator!=(const CxEditorState& other) const { return !(*this == other); }
};

// The state of frames, glstCaptions and nCurrentRow now.
CxEditorState CaptureEditorState(const QList<CxFrame*>& frames, int nCurrentRow);

// Makes frames, each frame's picture and delay, and glstCaptions what state holds. Frames not in
// state are taken out of the list, not deleted (a CxFrameKeeper owns them); captions are deleted
// and made anew from the values, so caption pointers held elsewhere are stale afterwards.
void RestoreEditorState(const CxEditorState& state, QList<CxFrame*>& frames);

// Frames that left the list during an editing session stay alive while an undo may bring them
// back. Remember every frame the list has held; at the end of the session, Release deletes
// those the list no longer holds (and the destructor does, if Release was not called).
class CxFrameKeeper {
public:
    explicit CxFrameKeeper(const QList<CxFrame*>* pFrames);
    ~CxFrameKeeper();
    CxFrameKeeper(const CxFrameKeeper&) = delete;
    CxFrameKeeper& operator=(const CxFrameKeeper&) = delete;

    void Remember(const QList<CxFrame*>& frames);
    void Remember(CxFrame* pFrame);
    void Release();

private:
    const QList<CxFrame*>* pFrames;
    QList<CxFrame*> lstKnown;
};

// One undoable action: the states before and after it. The action has already been applied when
// the command is pushed, so the first redo() only calls fnApplied; later redo() and undo()
// restore their state into *pFrames and then call fnApplied(state) so the editor shows it.
class CxEditCommand : public QUndoCommand {
public:
    CxEditCommand(const QString& strText, CxEditorState before, CxEditorState after,
        QList<CxFrame*>* pFrames, std::function<void(const CxEditorState&)> fnApplied);
    void undo() override;
    void redo() override;

    const CxEditorState& Before() const { return stBefore; }
    const CxEditorState& After() const { return stAfter; }

private:
    CxEditorState stBefore;
    CxEditorState stAfter;
    QList<CxFrame*>* pFrames;
    std::function<void(const CxEditorState&)> fnApplied;
    bool bApplied = true;
};
