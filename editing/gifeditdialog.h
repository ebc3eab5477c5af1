#pragma once

#include <QDialog>
#include <QHash>
#include <QList>

#include <functional>
#include <memory>

#include "editing/editorstate.h"

class CanvasWnd;
class CxFrame;
class CxFrameListItems;
class CxFramesPlayer;
class QUndoStack;
class QHBoxLayout;
class QKeyEvent;
class QLabel;
class QListWidget;
class QPushButton;
class QSlider;

// The frame editor: thumbnails of every frame on the left, the caption canvas on the right.
// It works in place on the frame list it is given and on glstCaptions: deletions, insertions,
// delays and captions take effect at once and are kept whether or not the editor is accepted.
// Only the output scale is handed back, and only through Create GIF (Accepted). Every change can
// be undone and redone while the editor is open; the tools menu holds the undo and redo entries,
// playback, crop, trimming, speed, reversing and the removal of repeated frames.
class GifEditDialog : public QDialog {
    Q_OBJECT
public:
    // Asked before nFrames frames, more than one GIF takes, are encoded: says which frames the
    // GIF will hold. True to encode those, false to go back to editing. Also the capture window's
    // question before its Create.
    static bool AcceptFrameLimit(int nFrames);
    // fRatio is the current output scale in percent; pFrameList is not owned and must hold at
    // least one frame. Frames taken out of the list here stay alive while an undo may bring them
    // back and are deleted with the editor; frames inserted pass to the list.
    GifEditDialog(QWidget* parent, float fRatio, QList<CxFrame*>* pFrameList);
    ~GifEditDialog() override;

    void Undo();
    void Redo();
    // Starts playback from the current row, or stops it where it is.
    void TogglePlayback();

    // The scale slider's value in percent: the scale to encode at after Accepted.
    int GetOutputRatio() const;

    // Builds the widget of one list entry: the frame's thumbnail over its number badge and its
    // delay button, whose "ButtonId" property is id. The thumbnail is painted shortly after,
    // from the event loop, so a long list opens at once.
    QWidget* CreateCustomizedListItem(CxFrame* frame, int id);
    // Shows the output size of the first frame at fRatio percent.
    void UpdateSizeShow(float fRatio);
    // Renumbers every badge to its row + 1.
    void UpdateFrameIdxShow();
    // Asks for an image file and inserts it as a new frame at row (appended past the end),
    // stretched to the first frame's size, shown for one second. A file that cannot be read
    // inserts nothing and says so.
    void InsertFrame(int row);

private slots:
    void onThumbChanged();
    void btnAddClick();
    void btnDeleteClick();
    void AdjustRatio(int nRatio);
    void btnCreateClick();
    void btnCapitonClick();
    void btnIntervalClick();
    void btnToolsClick();
    void onCaptionsAboutToChange();
    void onCaptionsChanged();
    void onCropChosen(const QRect& rcFrame);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Runs fnAction, which returns whether it changed anything, as one undoable step. An action
    // that shows its own outcome (bShowsItself) has the list and the canvas brought up to date by
    // itself; any other gets the list rebuilt. Stops playback and crop mode first.
    void RunEdit(
        const QString& strText, const std::function<bool()>& fnAction, bool bShowsItself = false);
    void PushEdit(const QString& strText, CxEditorState before);
    // Builds every entry anew from the frame list, keeping thumbnails whose picture is the same,
    // and makes nRow (clipped) the current row.
    void ShowFrames(int nRow);
    void ShowRow(int nRow);
    // The selected rows when more than one is selected; otherwise none, which means all.
    QList<int> ToolRows() const;
    void InitShortcuts();
    bool InsertFrameAt(int row);
    void TrimRange();
    void RemoveEveryNth();
    void ChangeSpeedBy(double fFactor);
    void RemoveDuplicates(bool bNearly);

    void initList();
    QHBoxLayout* initToolBar(float fRatio);

    QListWidget* lstFrames = nullptr;
    QLabel* lblOutputSize = nullptr;
    QList<CxFrame*>* pFrameList;
    QSlider* sliderRatio = nullptr;
    CanvasWnd* pCanvas = nullptr;
    QPushButton* btnAdd = nullptr;
    QPushButton* btnPlay = nullptr;
    QPushButton* btnTools = nullptr;
    CxFrameListItems* pItems = nullptr;
    QUndoStack* pUndo = nullptr;
    CxFramesPlayer* pPlayer = nullptr;
    std::unique_ptr<CxFrameKeeper> pKeeper;
    QHash<const CxFrame*, int> hshIds; // each frame's entry id, kept across rebuilds
    CxEditorState stCaptionsBefore;
    bool bCaptionsChanging = false;
    bool bPushing = false; // the action on its way to the stack has already been shown
};
