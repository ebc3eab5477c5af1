#pragma once

#include <QPixmap>
#include <QRect>
#include <QWidget>

#include "recording/framestore.h"

class QMouseEvent;
class QPaintEvent;
class QPainter;

// The frame editor's picture area: the frame chosen in the editor, shrunk to fit (never
// enlarged), with every caption that covers it. The mouse selects, drags and deletes captions and
// opens their settings; every mouse position is mapped to frame pixels with the scale of the last
// paint, so hit tests and positions are those of the recorded frames.
//
// The parent widget must be the frame editor: the edit button opens the caption settings on it,
// and the range offered there ends at the number of entries of the editor's one thumbnail list
// (a QListWidget among its children, one entry per frame).
//
// Every change the mouse makes to the captions (a move, a delete, the settings dialog) is framed
// by captionsAboutToChange and captionsChanged, so the editor can keep the states for undo. In
// crop mode the mouse drags a rectangle instead, shown with its size in frame pixels; the release
// hands it over through cropChosen and ends the mode.
class CanvasWnd : public QWidget {
    Q_OBJECT
public:
    explicit CanvasWnd(QWidget* parent);
    ~CanvasWnd() override;

    // Shows the picture p (shared: the canvas keeps it as long as it shows it, whatever becomes of
    // the frame); the caller sets nCurFrame to the frame's 1-based row. The picture is made from
    // the store when it is first painted.
    void setFrame(const CxPicture& p);

    // Rebuilds pCaptionPix: a copy of the frame with every caption covering nCurFrame painted on
    // it, in list order. Without a frame it leaves pCaptionPix null.
    void GenerateCaptionPix();

    // Deselects every caption of glstCaptions.
    void UnSelectAllCaptions();

    // Enters or leaves crop mode; a rectangle being dragged is dropped either way.
    void SetCropMode(bool bOn);
    bool IsCropMode() const { return bCropMode; }
    // The rectangle being dragged, in frame pixels.
    QRect CropRect() const { return rcCrop; }

    int nCurFrame = 1; // number of the frame shown, counting from 1; set by the editor
    float fScale = 1.0f; // frame pixels per widget pixel, never below 1; set by every paint
    QRect rctImage; // where the frame was last drawn, in widget pixels; null while none is
    int nDragOffsetX = -1; // grab point minus the dragged caption's left edge, frame pixels
    int nDragOffsetY = -1; // grab point minus its top edge
    CxPicture pFrame; // the picture shown
    QPixmap* pCaptionPix = nullptr; // the frame with its captions; owned; lives one paint

signals:
    void captionsAboutToChange();
    void captionsChanged();
    void cropChosen(const QRect& rcFrame);
    void cropModeChanged(bool bOn);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // The event's position in frame pixels; false when it lies outside the drawn frame or there
    // is no caption to act on.
    bool MapToFrame(QMouseEvent* event, int& fx, int& fy) const;
    // The event's position in frame pixels, moved onto the drawn frame; false without one.
    bool MapOntoFrame(QMouseEvent* event, QPoint& pt) const;
    int EditorFrameCount() const;
    void PaintCropRect(QPainter& painter) const;
    // pFrame's picture for painting, made once per picture shown; null when it could not be made.
    const QPixmap& ShownPixmap();

    bool bCropMode = false;
    bool bCropDragging = false; // pressed in crop mode and not yet released
    bool bCaptionGrabbed = false; // a caption was pressed: its release ends a possible move
    QPoint ptCropStart; // frame pixels
    QRect rcCrop; // frame pixels; null while no rectangle is dragged
    QPixmap pixShown; // pShownFrom made into a pixmap
    CxPicture pShownFrom;
};
