#include "editing/editorstate.h"

#include <QImage>
#include <QSet>

#include <cstring>
#include <utility>

#include "recording/cxframe.h"

namespace {

// The same picture is equal without a look at the pixels, which is the common case: a state and
// the frame it was taken from share every picture the action did not replace.
bool SamePixels(const CxPicture& a, const CxPicture& b)
{
    if (a == b)
        return true;
    if (!a || !b)
        return false;
    if (a->Size() != b->Size())
        return false;
    const QImage imgA = a->Image().convertToFormat(QImage::Format_ARGB32);
    const QImage imgB = b->Image().convertToFormat(QImage::Format_ARGB32);
    if (imgA.isNull() || imgB.isNull())
        return imgA.isNull() && imgB.isNull();
    const size_t nRowBytes = static_cast<size_t>(imgA.width()) * 4;
    for (int y = 0; y < imgA.height(); ++y)
        if (std::memcmp(imgA.constScanLine(y), imgB.constScanLine(y), nRowBytes) != 0)
            return false;
    return true;
}

// nWidth and nHeight are left out: Draw recomputes them from the other fields, so they tell
// only whether a caption has been painted yet. The button pictures are the same for every caption.
bool SameCaption(const CxCaption& a, const CxCaption& b)
{
    return a.nX == b.nX && a.nY == b.nY && a.bSelected == b.bSelected
        && a.nStartFrame == b.nStartFrame && a.nEndFrame == b.nEndFrame
        && a.strCaption == b.strCaption && a.clrText == b.clrText && a.clrOutline == b.clrOutline
        && a.nOutlineWidth == b.nOutlineWidth && a.nFontSize == b.nFontSize
        && a.strFontFamily == b.strFontFamily;
}

} // namespace

bool CxEditorState::operator==(const CxEditorState& other) const
{
    if (nCurrentRow != other.nCurrentRow || frames.size() != other.frames.size()
        || captions.size() != other.captions.size())
        return false;
    for (qsizetype i = 0; i < frames.size(); ++i) {
        const Frame& a = frames.at(i);
        const Frame& b = other.frames.at(i);
        if (a.pFrame != b.pFrame || a.nDelay != b.nDelay || !SamePixels(a.pPicture, b.pPicture))
            return false;
    }
    for (qsizetype i = 0; i < captions.size(); ++i)
        if (!SameCaption(captions.at(i), other.captions.at(i)))
            return false;
    return true;
}

CxEditorState CaptureEditorState(const QList<CxFrame*>& frames, int nCurrentRow)
{
    CxEditorState state;
    state.frames.reserve(frames.size());
    for (CxFrame* pFrame : frames)
        state.frames.append({ pFrame, pFrame->pPixmap, pFrame->nDelay });
    state.captions.reserve(glstCaptions.size());
    for (const CxCaption* pCaption : glstCaptions)
        state.captions.append(*pCaption);
    state.nCurrentRow = nCurrentRow;
    return state;
}

void RestoreEditorState(const CxEditorState& state, QList<CxFrame*>& frames)
{
    frames.clear();
    frames.reserve(state.frames.size());
    for (const CxEditorState::Frame& f : state.frames) {
        CxFrame* pFrame = f.pFrame;
        pFrame->pPixmap = f.pPicture; // shares the kept picture; no pixels are copied
        pFrame->nDelay = f.nDelay;
        frames.append(pFrame);
    }
    FreeCaptions();
    glstCaptions.reserve(state.captions.size());
    for (const CxCaption& caption : state.captions)
        glstCaptions.append(new CxCaption(caption));
}

CxFrameKeeper::CxFrameKeeper(const QList<CxFrame*>* pFrames_)
    : pFrames(pFrames_)
{
    if (pFrames)
        Remember(*pFrames);
}

CxFrameKeeper::~CxFrameKeeper() { Release(); }

void CxFrameKeeper::Remember(const QList<CxFrame*>& frames)
{
    QSet<CxFrame*> known(lstKnown.cbegin(), lstKnown.cend());
    for (CxFrame* pFrame : frames)
        if (pFrame && !known.contains(pFrame)) {
            known.insert(pFrame);
            lstKnown.append(pFrame);
        }
}

void CxFrameKeeper::Remember(CxFrame* pFrame)
{
    if (pFrame && !lstKnown.contains(pFrame))
        lstKnown.append(pFrame);
}

void CxFrameKeeper::Release()
{
    QSet<CxFrame*> held;
    if (pFrames)
        held = QSet<CxFrame*>(pFrames->cbegin(), pFrames->cend());
    for (CxFrame* pFrame : std::as_const(lstKnown))
        if (!held.contains(pFrame))
            delete pFrame;
    lstKnown.clear();
}

CxEditCommand::CxEditCommand(const QString& strText, CxEditorState before, CxEditorState after,
    QList<CxFrame*>* pFrames_, std::function<void(const CxEditorState&)> fnApplied_)
    : QUndoCommand(strText)
    , stBefore(std::move(before))
    , stAfter(std::move(after))
    , pFrames(pFrames_)
    , fnApplied(std::move(fnApplied_))
{
}

void CxEditCommand::undo()
{
    RestoreEditorState(stBefore, *pFrames);
    bApplied = false;
    if (fnApplied)
        fnApplied(stBefore);
}

void CxEditCommand::redo()
{
    // QUndoStack::push calls redo at once, after the action itself has changed everything.
    if (!bApplied)
        RestoreEditorState(stAfter, *pFrames);
    bApplied = false;
    if (fnApplied)
        fnApplied(stAfter);
}
