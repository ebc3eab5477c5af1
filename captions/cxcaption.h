#pragma once

#include <QColor>
#include <QList>
#include <QPixmap>
#include <QRect>
#include <QString>

class QPainter;

// One line of outlined text drawn at a fixed place on a range of frames. Positions and sizes are
// in pixels of the recorded frames, not of any widget. The box size is known only after Draw, so
// callers paint before they hit-test.
class CxCaption {
public:
    // A caption on frames 1 to nFrames at (10, 10): "Modify Me", yellow with an 8-pixel black
    // outline, 50-pixel "Arial Black".
    explicit CxCaption(int nFrames);

    // No bounds: a caption may be moved partly or wholly outside the frame.
    void setPos(int x, int y);

    QRect getCloseBtnRct(); // delete button, top left corner of the box
    QRect getEditBtnRct(); // edit button, top right corner of the box
    QRect getCaptionRct(); // the whole box

    // Paints the caption with the painter (decorations first when selected) and recomputes
    // nWidth and nHeight. Leaves the painter's pen, brush and font as they were.
    void Draw(QPainter* painter);

    int nWidth = 0;
    int nHeight = 0;
    int nX = 10;
    int nY = 10;
    QPixmap pixClose;
    QPixmap pixEdit;
    bool bSelected = false;
    int nStartFrame = 1; // first frame carrying the caption, counting from 1
    int nEndFrame = 1; // last frame carrying it, inclusive
    QString strCaption;
    QColor clrText;
    QColor clrOutline;
    int nOutlineWidth = 8; // pen width in pixels; 0: no outline
    int nFontSize = 50; // pixels
    QString strFontFamily;
};

// Every caption of the current frame list, owned by the list: whoever removes one deletes it.
// List order is drawing order. Changed only on the GUI thread while no encoding runs.
extern QList<CxCaption*> glstCaptions;

// Deletes every caption, last first, and empties the list: a new recording or an opened GIF
// starts without captions.
void FreeCaptions();
