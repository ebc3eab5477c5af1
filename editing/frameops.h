#pragma once
// The editor's tools as operations on the frame list and the captions, with no widgets: each
// changes the list in place and hands back, never deletes, the frames it takes out (a
// CxFrameKeeper owns those while undo may need them). Frame numbers in captions are not
// rewritten by frame moves, as elsewhere in the editor; only a crop moves captions, so they keep
// their place on the picture.

#include <QList>
#include <QRect>

class CxFrame;
class CxCaption;

// The delay limits of the interval dialog, in hundredths of a second.
constexpr int kMinFrameDelay = 3;
constexpr int kMaxFrameDelay = 99;

// Crops every frame's picture to rc (frame pixels, clipped to the first frame's picture; an
// empty result does nothing and returns false) and moves every caption by the clipped
// rectangle's -topLeft(), so captions keep their place on the picture. True when it cropped;
// where the cropped pictures cannot be stored (no memory) nothing changes and it returns false.
bool CropFrames(QList<CxFrame*>& frames, QList<CxCaption*>& captions, const QRect& rc);

// Takes rows nFirst..nLast (0-based, inclusive, clipped) out of the list and returns them, in
// order. Refuses (returns nothing) when fewer than two frames would remain, as Delete does.
QList<CxFrame*> TrimFrames(QList<CxFrame*>& frames, int nFirst, int nLast);

// Takes out every nth frame (the nth, 2nth, ... counting from 1), giving each one's delay to the
// frame before it so the total time stays the same (a frame whose delay would push that sum past
// 65535, the GIF delay field's limit, stays). n < 2, or fewer than two frames left, does nothing.
// Returns the frames taken out.
QList<CxFrame*> RemoveEveryNthFrame(QList<CxFrame*>& frames, int n);

// Divides the delays of rows (all rows when empty) by fFactor (2 = twice as fast), rounded to
// whole hundredths and kept within kMinFrameDelay..kMaxFrameDelay. fFactor <= 0 does nothing.
void ChangeSpeed(QList<CxFrame*>& frames, const QList<int>& rows, double fFactor);

// Reverses the order of the frames at rows (all when empty) among those same positions.
void ReverseFrames(QList<CxFrame*>& frames, const QList<int>& rows);

// Appends copies of the frames of rows (all when empty), in reverse order, without repeating the
// turning frames (the last and the first of the range): A B C gives A B C B. New frames are
// returned (they are in the list; the list owns them as it owns every frame).
QList<CxFrame*> YoyoFrames(QList<CxFrame*>& frames, const QList<int>& rows);

// Merges every frame identical to the one before it into that one, whose delay becomes their sum
// (a frame that would push the sum past 65535, the GIF delay field's limit, stays apart). With
// fMaxShare > 0, "identical" means at most that share of the pixels differs by more than
// nTolerance in some channel. Returns the frames taken out.
QList<CxFrame*> RemoveDuplicateFrames(
    QList<CxFrame*>& frames, double fMaxShare = 0.0, int nTolerance = 0);
