/*
 * Runs the dialog in which recorded frames are edited before a GIF is made. Most edits go through
 * RunEdit, which stops playback, leaves crop mode, captures the state, runs the change and, if it
 * succeeded, pushes an undo command; caption changes on the canvas come as a pair of signals and
 * reach the same undo stack. The frame list and the list widget must match row for row, so an
 * action either updates both itself or leaves ShowFrames to rebuild the widget. The frame list
 * must not be empty at opening, because sizes are read from its first frame.
 */
#include "editing/gifeditdialog.h"

#include "app/pointermenu.h"
#include "captions/canvaswnd.h"
#include "captions/cxcaption.h"
#include "editing/edittoolsmenu.h"
#include "editing/framelistitems.h"
#include "editing/frameops.h"
#include "editing/framesplayer.h"
#include "editing/gifintervaldialog.h"
#include "recording/cxframe.h"
#include "recording/cxrecordingencoder.h"

#include <QBoxLayout>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSlider>
#include <QStandardPaths>
#include <QUndoStack>

#include <algorithm>
#include <memory>
#include <new>

namespace {

// Ids of frames inserted in this process, counting down, so they never meet the 0-based ids of
// the frames an editor opens with, however often editors are opened.
int nNextEntryId = 99999;

// "Nearly identical": frames where at most this share of the pixels differs by more than the
// tolerance in some channel, which keeps noise and dithering from counting as motion.
const double kNearlyShare = 0.01;
// A channel off by 8 still counts as equal, one off by 9 makes its pixel differ. With a share of
// 0.01, an 800 x 600 picture may have 4800 such pixels and still be merged.
const int kNearlyTolerance = 8;

} // namespace

GifEditDialog::GifEditDialog(QWidget* parent, float fRatio, QList<CxFrame*>* pList)
    : QDialog(parent)
    , pFrameList(pList)
{
    setWindowFlags(Qt::Dialog | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    pUndo = new QUndoStack(this);
    pKeeper = std::make_unique<CxFrameKeeper>(pFrameList);

    initList();
    pCanvas = new CanvasWnd(this);
    // With its size hint ignored, the canvas takes whatever room the layout leaves, so a large
    // frame cannot force the dialog to grow.
    pCanvas->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    pCanvas->setAutoFillBackground(true);
    pCanvas->setFrame(pFrameList->first()->pPixmap);
    connect(
        pCanvas, &CanvasWnd::captionsAboutToChange, this, &GifEditDialog::onCaptionsAboutToChange);
    connect(pCanvas, &CanvasWnd::captionsChanged, this, &GifEditDialog::onCaptionsChanged);
    connect(pCanvas, &CanvasWnd::cropChosen, this, &GifEditDialog::onCropChosen);
    // Playback draws on the canvas and leaves the list's current row alone; the row catches up
    // when playing stops. The player must exist before initToolBar, which connects to its signal.
    // nCurFrame counts from 1, so row 0 is frame 1.
    pPlayer = new CxFramesPlayer(this, pFrameList, [this](int r) {
        pCanvas->setFrame(pFrameList->at(r)->pPixmap);
        pCanvas->nCurFrame = r + 1;
    });
    QHBoxLayout* toolBar = initToolBar(fRatio);
    InitShortcuts();

    auto* column = new QVBoxLayout;
    column->addLayout(toolBar);
    column->addWidget(pCanvas);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(lstFrames);
    layout->addLayout(column);

    setWindowTitle(tr("编辑"));
    resize(800, 600);
}

void GifEditDialog::initList()
{
    lstFrames = new QListWidget(this);
    lstFrames->setDragEnabled(false);
    lstFrames->setDragDropMode(QAbstractItemView::NoDragDrop);
    lstFrames->setMovement(QListView::Static);
    lstFrames->setSelectionMode(QAbstractItemView::ContiguousSelection);
    lstFrames->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pItems = new CxFrameListItems(this, lstFrames, pFrameList);
    // At opening an entry's id equals its row. Later edits shift rows but not ids, and hshIds
    // keeps the id of each frame so that a rebuilt entry gets the same one again. The item goes
    // into the list before its widget, since a widget can be set only on an item the list already
    // holds.
    for (int i = 0; i < pFrameList->size(); ++i) {
        QListWidgetItem* item = CxFrameListItems::NewListItem(i);
        lstFrames->addItem(item);
        lstFrames->setItemWidget(item, CreateCustomizedListItem(pFrameList->at(i), i));
        hshIds.insert(pFrameList->at(i), i);
    }
    lstFrames->setFixedWidth(130);
    connect(lstFrames, &QListWidget::itemSelectionChanged, this, &GifEditDialog::onThumbChanged);
}

QHBoxLayout* GifEditDialog::initToolBar(float fRatio)
{
    btnAdd = new QPushButton(tr("添加帧"), this);
    auto* btnDelete = new QPushButton(tr("删除帧"), this);
    auto* btnCaption = new QPushButton(tr("添加字幕"), this);
    auto* btnCreate = new QPushButton(tr("生成GIF"), this);
    btnPlay = new QPushButton(EditToolsMenu::PlayText(), this);
    btnTools = new QPushButton(tr("工具"), this);
    // Push buttons in a dialog are auto-default, so Enter would click one of them; that is turned
    // off here.
    for (QPushButton* btn : { btnAdd, btnDelete, btnCaption, btnCreate, btnPlay, btnTools })
        btn->setAutoDefault(false);

    // The label must exist before UpdateSizeShow, which replaces this text at once with the real
    // output size.
    lblOutputSize = new QLabel(tr("尺寸:3000*3000"), this);
    UpdateSizeShow(fRatio);

    sliderRatio = new QSlider(Qt::Horizontal, this);
    sliderRatio->setTickPosition(QSlider::TicksBelow);
    sliderRatio->setTickInterval(1);
    sliderRatio->setMaximum(100);
    sliderRatio->setMinimum(0);
    // Set before valueChanged is connected below, so the starting value does not call AdjustRatio.
    sliderRatio->setValue(int(fRatio));
    sliderRatio->setMaximumWidth(160);

    auto* toolBar = new QHBoxLayout;
    for (QPushButton* btn : { btnAdd, btnDelete, btnCaption, btnCreate, btnPlay, btnTools })
        toolBar->addWidget(btn);
    toolBar->addWidget(lblOutputSize);
    toolBar->addWidget(sliderRatio);
    toolBar->addStretch();

    connect(btnAdd, &QPushButton::clicked, this, &GifEditDialog::btnAddClick);
    connect(btnDelete, &QPushButton::clicked, this, &GifEditDialog::btnDeleteClick);
    connect(sliderRatio, &QSlider::valueChanged, this, &GifEditDialog::AdjustRatio);
    connect(btnCreate, &QPushButton::clicked, this, &GifEditDialog::btnCreateClick);
    connect(btnCaption, &QPushButton::clicked, this, &GifEditDialog::btnCapitonClick);
    connect(btnPlay, &QPushButton::clicked, this, &GifEditDialog::TogglePlayback);
    connect(btnTools, &QPushButton::clicked, this, &GifEditDialog::btnToolsClick);
    // Stop emits this signal directly, so by the time it returns the current row is already the
    // frame shown last. Callers that stop the player and then read currentRow rely on that.
    // Selecting the row also refreshes the canvas through onThumbChanged.
    connect(pPlayer, &CxFramesPlayer::PlayingChanged, this, [this](bool bPlaying) {
        btnPlay->setText(bPlaying ? EditToolsMenu::StopText() : EditToolsMenu::PlayText());
        // Stopped, the editor stays on the frame shown last.
        if (!bPlaying && pPlayer->Row() >= 0 && pPlayer->Row() < lstFrames->count())
            lstFrames->setCurrentRow(pPlayer->Row());
    });
    return toolBar;
}

QWidget* GifEditDialog::CreateCustomizedListItem(CxFrame* frame, int id)
{
    // Entries made at opening, on insertion and on a rebuild all come through here, because
    // CreateEntry leaves the delay button unconnected.
    QWidget* wgtEntry = pItems->CreateEntry(frame, id);
    connect(wgtEntry->findChild<QPushButton*>(QStringLiteral("intervalButton")),
        &QPushButton::clicked, this, &GifEditDialog::btnIntervalClick);
    return wgtEntry;
}

int GifEditDialog::GetOutputRatio() const { return sliderRatio->value(); }

void GifEditDialog::UpdateSizeShow(float fRatio)
{
    // fRatio is a percentage and the result is cut, not rounded: a width of 333 at 50 gives 166.5
    // and shows 166. The first frame stands for all, as every frame has its size.
    const QSize size = pFrameList->first()->PictureSize();
    const int nWidth = int(float(size.width()) * fRatio / 100.0);
    const int nHeight = int(float(size.height()) * fRatio / 100.0);
    lblOutputSize->setText(
        tr("尺寸:") + QString::number(nWidth) + QStringLiteral("X") + QString::number(nHeight));
}

void GifEditDialog::AdjustRatio(int nRatio) { UpdateSizeShow(float(nRatio)); }

void GifEditDialog::UpdateFrameIdxShow()
{
    // Badges show the position, not the id, so they are renumbered after rows move. A new number
    // may have more digits, hence the new fit.
    for (int r = 0; r < lstFrames->count(); ++r) {
        QWidget* wgtEntry = lstFrames->itemWidget(lstFrames->item(r));
        if (auto* lblIdx = wgtEntry->findChild<QLabel*>(QStringLiteral("frameIdx"))) {
            lblIdx->setText(QString::number(r + 1));
            pItems->FitBadge(lblIdx);
        }
    }
}

void GifEditDialog::onThumbChanged()
{
    // The row is -1 when the list has no current entry; the canvas then keeps what it shows.
    const int r = lstFrames->currentRow();
    if (r < 0 || r >= pFrameList->size())
        return;
    pCanvas->setFrame(pFrameList->at(r)->pPixmap);
    pCanvas->nCurFrame = r + 1;
}

void GifEditDialog::btnIntervalClick()
{
    // The button carries its entry's id rather than its row, since rows shift when frames are
    // inserted or removed. The entry with that id is added to the selection before the dialog
    // opens.
    const int id = sender()->property("ButtonId").toInt();
    for (int r = 0; r < lstFrames->count(); ++r) {
        if (lstFrames->item(r)->data(Qt::UserRole).toInt() == id) {
            lstFrames->item(r)->setSelected(true);
            break;
        }
    }
    RunEdit(
        tr("帧间隔"),
        [this] {
            auto* dlg = new GifIntervalDialog(nullptr);
            const bool bAccepted = dlg->exec() == QDialog::Accepted;
            // Read before the dialog is deleted, and used only if it was accepted.
            const int v = dlg->GetOutputInterval();
            delete dlg;
            if (!bAccepted)
                return false;
            // The button text and the frame's delay change together, so the list needs no rebuild;
            // that is why this edit passes true for bShowsItself.
            for (QListWidgetItem* item : lstFrames->selectedItems()) {
                const int r = lstFrames->row(item);
                if (auto* btn = lstFrames->itemWidget(item)->findChild<QPushButton*>(
                        QStringLiteral("intervalButton")))
                    pItems->SetDelayText(btn, v);
                pFrameList->at(r)->nDelay = v;
            }
            return true;
        },
        true);
}

void GifEditDialog::btnCapitonClick()
{
    RunEdit(
        tr("添加字幕"),
        [this] {
            // No entry of the list changes, so repainting the canvas is enough and RunEdit need
            // not rebuild.
            glstCaptions.append(new CxCaption(lstFrames->count()));
            pCanvas->update();
            return true;
        },
        true);
}

void GifEditDialog::btnDeleteClick()
{
    RunEdit(
        tr("删除帧"),
        [this] {
            const QList<QListWidgetItem*> selected = lstFrames->selectedItems();
            if (selected.isEmpty()) {
                QMessageBox::information(nullptr, tr("提醒"), tr("请先选中帧"), QMessageBox::Ok);
                return false;
            }
            // Two frames at least stay: fewer would not make an animation.
            if (pFrameList->size() - selected.size() <= 1) {
                // Of five frames three may go, as 5 - 3 = 2 remain; selecting four leaves 1 and is
                // refused. Returning false keeps the attempt off the undo stack.
                QMessageBox::information(
                    nullptr, tr("提醒"), tr("不能删除所有的帧"), QMessageBox::Ok);
                return false;
            }
            {
                // While entries go, the list moves its current row and would point the canvas at a
                // row whose frame is not yet removed from the frame list, or already deleted.
                const QSignalBlocker blocker(lstFrames);
                // The row is looked up anew for each item, just before it goes, because earlier
                // removals may have shifted it. takeItem hands the item over to the caller, so it
                // is deleted here, and the same row leaves the frame list in the same pass to keep
                // both lists aligned.
                for (int i = selected.size() - 1; i >= 0; --i) {
                    const int r = lstFrames->row(selected[i]);
                    delete lstFrames->takeItem(r);
                    // Not deleted: undo may bring it back, and the keeper owns it until the editor
                    // goes.
                    pFrameList->removeAt(r);
                }
            }
            UpdateFrameIdxShow();
            // The canvas may still show a deleted frame: it follows the new current row, or the
            // first frame when there is none.
            if (lstFrames->currentRow() >= 0) {
                // Called by hand, because the blocked list sent no selection signal while its
                // entries went.
                onThumbChanged();
            } else {
                pCanvas->setFrame(pFrameList->first()->pPixmap);
                pCanvas->nCurFrame = 1;
            }
            return true;
        },
        true);
}

void GifEditDialog::btnCreateClick()
{
    // Checked before the frame limit, so an output that is too small is refused without first
    // asking about dropped frames.
    if (sliderRatio->value() <= 1) {
        QMessageBox::information(nullptr, tr("错误"), tr("输出尺寸太小"), QMessageBox::Ok);
        return;
    }
    if (pFrameList->size() > CxRecordingEncoder::kMaxFrames
        && !AcceptFrameLimit(int(pFrameList->size())))
        return;
    accept();
}

bool GifEditDialog::AcceptFrameLimit(int nFrames)
{
    const int nMax = CxRecordingEncoder::kMaxFrames;
    // Each place marker is filled wherever it occurs, so the limit needs one arg call though it is
    // named several times. The last number is what gets dropped: with a limit of 100, 130 frames
    // would lose 30.
    auto* box = new QMessageBox(QMessageBox::Question, tr("生成GIF"),
        tr("共有%1帧，Tavrel一次最多只能生成%2帧。\nGIF只会包含前%2帧（第1帧到第%2帧），"
           "后面的%3帧不会在GIF里。")
            .arg(nFrames)
            .arg(nMax)
            .arg(nFrames - nMax),
        QMessageBox::NoButton, nullptr);
    QPushButton* btnContinue = box->addButton(tr("生成前%1帧").arg(nMax), QMessageBox::AcceptRole);
    QPushButton* btnBack = box->addButton(tr("返回编辑"), QMessageBox::RejectRole);
    // Going back loses nothing, so it is what Enter and Escape do.
    box->setDefaultButton(btnBack);
    box->setEscapeButton(btnBack);
    box->exec();
    // Compared before the box, which owns its buttons, is deleted. Anything but the continue
    // button counts as going back.
    const bool bContinue = box->clickedButton() == btnContinue;
    delete box;
    return bContinue;
}

void GifEditDialog::btnAddClick()
{
    const QList<QListWidgetItem*> selected = lstFrames->selectedItems();
    if (selected.isEmpty()) {
        QMessageBox::information(nullptr, tr("提醒"), tr("请先选中帧"), QMessageBox::Ok);
        return;
    }
    // Rows count from 0 and the menu texts from 1: for row 4 the menu speaks of frame 5, and the
    // new frame goes in at row 4 or row 5.
    const int a = lstFrames->row(selected.first());
    auto* menu = new QMenu(btnAdd);
    QAction* actBefore = menu->addAction(tr("在第 %1 帧之前").arg(a + 1));
    QAction* actAfter = menu->addAction(tr("在第 %1 帧之后").arg(a + 1));
    // Opened at the pointer like the other menus: the click that opened it chooses nothing.
    QAction* chosen = ExecMenuAtPointer(menu, btnAdd);
    // The actions belong to the menu and go with it; afterwards their addresses are only compared,
    // never followed.
    delete menu;
    // Inserted after the menu is gone, so the file dialog does not run inside the menu's loop.
    if (chosen == actBefore)
        InsertFrame(a);
    else if (chosen == actAfter)
        InsertFrame(a + 1);
}

void GifEditDialog::InsertFrame(int row)
{
    RunEdit(
        tr("添加帧"), [this, row] { return InsertFrameAt(row); }, true);
}

bool GifEditDialog::InsertFrameAt(int row)
{
    const QString strPath = QFileDialog::getOpenFileName(this, tr("打开图片"),
        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QLatin1Char('/'),
        QStringLiteral("Image Files (*.png *.jpg *.bmp)"));
    // A cancelled file dialog returns an empty path; false tells RunEdit that nothing changed.
    if (strPath.isEmpty())
        return false;
    const QPixmap pixFile(strPath);
    if (pixFile.isNull()) {
        QMessageBox::information(nullptr, tr("提醒"),
            tr("无法读取图片：%1").arg(QDir::toNativeSeparators(strPath)), QMessageBox::Ok);
        return false;
    }
    // Stretched, never letterboxed or cropped: the encoder and the canvas rely on every frame
    // having the first frame's size.
    auto frame = std::make_unique<CxFrame>();
    // One second. This is above kMaxFrameDelay, so a later speed change clamps it: at half speed
    // 200 becomes 99, not 200.
    frame->nDelay = 100;
    bool bStored = false;
    try {
        frame->SetPicture(pixFile
                              .scaled(pFrameList->first()->PictureSize(), Qt::IgnoreAspectRatio,
                                  Qt::FastTransformation)
                              .toImage());
        // Running out of memory may show as a missing picture as well as an exception, so both
        // lead to the same message. Until then the list is untouched and the unique_ptr still
        // frees the frame.
        bStored = frame->HasPicture();
    } catch (const std::bad_alloc&) {
    } catch (const CxStoreFailed&) {
    }
    if (!bStored) {
        QMessageBox::information(nullptr, tr("提醒"),
            tr("内存不足，无法插入图片：%1").arg(QDir::toNativeSeparators(strPath)),
            QMessageBox::Ok);
        return false;
    }
    // The canvas's frame moves down a row when the new one goes in at or before it.
    const int nShownRow = pCanvas->nCurFrame - 1;
    const int nAt = std::min(row, int(pFrameList->size()));
    // Inserted first and released after: if the list cannot grow and throws, the unique_ptr still
    // owns the frame.
    pFrameList->insert(nAt, frame.get());
    CxFrame* pAdded = frame.release();

    // Counted down before use, so the first inserted frame gets 99998. The id is recorded by
    // frame, which lets an undo and redo find it again.
    const int id = --nNextEntryId;
    hshIds.insert(pAdded, id);
    QWidget* wgtEntry = CreateCustomizedListItem(pAdded, id);
    QListWidgetItem* item = CxFrameListItems::NewListItem(id);
    if (row < lstFrames->count())
        lstFrames->insertItem(row, item);
    else
        lstFrames->addItem(item);
    lstFrames->setItemWidget(item, wgtEntry);
    // Needed for the new entry too: its badge was made from the id, so it would read 99999 for id
    // 99998.
    UpdateFrameIdxShow();
    // Rows after the insertion moved by one; the canvas keeps its frame but must number it anew,
    // or it would draw the captions of the frame now at its old number. Without a current row
    // (an entry selected through its delay button) the shown frame's row follows the insertion.
    if (lstFrames->currentRow() >= 0) {
        onThumbChanged();
    } else {
        // With the canvas on row 4, an insertion at row 2 moves its frame to row 5, and nCurFrame
        // becomes 6; an insertion at row 7 leaves it at 5.
        pCanvas->nCurFrame = (nAt <= nShownRow ? nShownRow + 1 : nShownRow) + 1;
        pCanvas->update();
    }
    return true;
}

// Stopping a running player emits PlayingChanged, whose handler may select a row and have the
// canvas read its frame. That must happen while the frames still exist, so the keeper is released
// second.
GifEditDialog::~GifEditDialog()
{
    // Frames go before the commands that name them; the canvas shows a frame still listed.
    pPlayer->Stop();
    pKeeper.reset();
}

void GifEditDialog::InitShortcuts()
{
    const auto bind = [this](const QKeySequence& keys, auto fn) {
        auto* shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, this, fn);
    };
    bind(QKeySequence(Qt::Key_Delete), [this] { btnDeleteClick(); });
    bind(QKeySequence::SelectAll, [this] { lstFrames->selectAll(); });
    bind(QKeySequence(Qt::Key_Space), [this] { TogglePlayback(); });
    bind(QKeySequence(Qt::CTRL | Qt::Key_Z), [this] { Undo(); });
    bind(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), [this] { Redo(); });
    bind(QKeySequence(Qt::CTRL | Qt::Key_Y), [this] { Redo(); });
    const auto move = [this](int nBy) {
        pPlayer->Stop();
        // Read after Stop, which has moved the current row to the frame shown last, so an arrow
        // key steps on from there. Without a current row, counting starts at 0: down selects row 1
        // and up gives -1, which is ignored.
        const int r = std::max(lstFrames->currentRow(), 0) + nBy;
        if (r >= 0 && r < lstFrames->count())
            lstFrames->setCurrentRow(r);
    };
    for (Qt::Key key : { Qt::Key_Up, Qt::Key_Left })
        bind(QKeySequence(key), [move] { move(-1); });
    for (Qt::Key key : { Qt::Key_Down, Qt::Key_Right })
        bind(QKeySequence(key), [move] { move(1); });
}

void GifEditDialog::keyPressEvent(QKeyEvent* event)
{
    // Escape leaves crop mode first; only outside it does it close the editor.
    if (event->key() == Qt::Key_Escape && pCanvas->IsCropMode()) {
        // Returns without the base class, which would reject the dialog on Escape.
        pCanvas->SetCropMode(false);
        return;
    }
    QDialog::keyPressEvent(event);
}

void GifEditDialog::Undo()
{
    // Playback reads the list by row, and a crop being drawn refers to the pictures shown, so both
    // end before undo swaps the state.
    pPlayer->Stop();
    pCanvas->SetCropMode(false);
    pUndo->undo();
}

void GifEditDialog::Redo()
{
    pPlayer->Stop();
    pCanvas->SetCropMode(false);
    pUndo->redo();
}

void GifEditDialog::TogglePlayback()
{
    if (pPlayer->IsPlaying()) {
        pPlayer->Stop();
        return;
    }
    pCanvas->SetCropMode(false);
    // Starts at the current entry, or at the first when there is none.
    pPlayer->Start(std::max(lstFrames->currentRow(), 0));
}

void GifEditDialog::RunEdit(
    const QString& strText, const std::function<bool()>& fnAction, bool bShowsItself)
{
    // Stopping comes before the capture because it can move the current row, which is part of the
    // saved state.
    pPlayer->Stop();
    pCanvas->SetCropMode(false);
    CxEditorState before = CaptureEditorState(*pFrameList, lstFrames->currentRow());
    // An action that returns false must have left frames, captions and list as they were, since
    // nothing is recorded or rebuilt after it.
    if (!fnAction())
        return;
    // Frames the action added are made known to the keeper before the undo command refers to them.
    pKeeper->Remember(*pFrameList);
    // Frame operations know nothing of widgets, so their result is shown by a rebuild. It runs
    // before PushEdit, which reads the current row for the state after the edit.
    if (!bShowsItself)
        ShowFrames(before.nCurrentRow);
    PushEdit(strText, std::move(before));
}

void GifEditDialog::PushEdit(const QString& strText, CxEditorState before)
{
    // An edit that succeeds without altering anything, such as a speed change where all delays
    // stay at a limit, leaves equal states and adds no undo step.
    CxEditorState after = CaptureEditorState(*pFrameList, lstFrames->currentRow());
    if (after == before)
        return;
    // QUndoStack::push calls redo at once. The list already shows the result then, so the flag
    // keeps the callback from rebuilding it; a later undo or redo finds the flag false and does
    // rebuild.
    bPushing = true;
    pUndo->push(new CxEditCommand(strText, std::move(before), std::move(after), pFrameList,
        [this](const CxEditorState& state) {
            if (!bPushing)
                ShowFrames(state.nCurrentRow);
        }));
    bPushing = false;
}

void GifEditDialog::ShowFrames(int nRow)
{
    // Collected before the list is cleared, because the pixmaps live in the labels of the entries
    // about to go.
    const QHash<qint64, QPixmap> hshThumbs = pItems->Thumbnails();
    const int nCount = int(pFrameList->size());
    // A saved row may lie past the end after frames were removed: row 8 in a list cut to five
    // becomes row 4. A value of -1 stays, meaning no current entry.
    const int nCurrent = nCount > 0 ? std::clamp(nRow, -1, nCount - 1) : -1;
    {
        // Blocked so that clearing and refilling do not make the canvas follow every intermediate
        // row; ShowRow sets it once at the end.
        const QSignalBlocker blocker(lstFrames);
        lstFrames->clear();
        for (int r = 0; r < nCount; ++r) {
            CxFrame* frame = pFrameList->at(r);
            auto id = hshIds.constFind(frame);
            // A frame made by a tool, such as a yoyo copy, has no id yet and gets one here. A
            // known frame keeps its own, so undo and redo do not use up new ids.
            if (id == hshIds.cend())
                id = hshIds.insert(frame, --nNextEntryId);
            QListWidgetItem* item = CxFrameListItems::NewListItem(*id);
            lstFrames->addItem(item);
            QWidget* wgtEntry = CreateCustomizedListItem(frame, *id);
            lstFrames->setItemWidget(item, wgtEntry);
            // An entry given its old pixmap is passed over by the thumbnail timer; the others are
            // painted later from the event loop.
            CxFrameListItems::ReuseThumbnail(wgtEntry, frame->pPixmap, hshThumbs);
        }
        if (nCurrent >= 0)
            lstFrames->setCurrentRow(nCurrent);
    }
    // Entries were just labelled by id, which need not match the row.
    UpdateFrameIdxShow();
    ShowRow(std::max(nCurrent, 0));
    // A crop, or undoing one, changes the frame size, so the output size is worked out again from
    // the slider.
    UpdateSizeShow(float(sliderRatio->value()));
}

void GifEditDialog::ShowRow(int nRow)
{
    if (nRow < 0 || nRow >= pFrameList->size())
        return;
    pCanvas->setFrame(pFrameList->at(nRow)->pPixmap);
    pCanvas->nCurFrame = nRow + 1;
}

QList<int> GifEditDialog::ToolRows() const
{
    // The tools take an empty list to mean all frames. One selected entry is usually just the
    // frame being looked at, so a range starts at two. The rows are sorted because selectedItems
    // promises no order.
    QList<int> rows;
    for (QListWidgetItem* item : lstFrames->selectedItems())
        rows << lstFrames->row(item);
    if (rows.size() < 2)
        return {};
    std::sort(rows.begin(), rows.end());
    return rows;
}

void GifEditDialog::onCaptionsAboutToChange()
{
    // Stopped before the capture, for the current row belongs to the state. The flag pairs this
    // signal with the one that follows the change.
    pPlayer->Stop();
    stCaptionsBefore = CaptureEditorState(*pFrameList, lstFrames->currentRow());
    bCaptionsChanging = true;
}

void GifEditDialog::onCaptionsChanged()
{
    // Without a captured state from before the change there is nothing to undo to, so an unpaired
    // signal is dropped.
    if (!bCaptionsChanging)
        return;
    bCaptionsChanging = false;
    PushEdit(tr("字幕"), std::move(stCaptionsBefore));
}

void GifEditDialog::onCropChosen(const QRect& rcFrame)
{
    // ShowFrames follows a successful crop, giving the canvas the new picture and the size label
    // the new size.
    RunEdit(EditToolsMenu::tr("裁剪"),
        [this, rcFrame] { return CropFrames(*pFrameList, glstCaptions, rcFrame); });
}

void GifEditDialog::TrimRange()
{
    const QList<QListWidgetItem*> selected = lstFrames->selectedItems();
    // Numbers here count from 1, as the user sees them; without a selection the question starts at
    // frame 1 to 1.
    int nFirst = 1;
    int nLast = 1;
    if (!selected.isEmpty()) {
        nFirst = lstFrames->row(selected.first()) + 1;
        nLast = nFirst;
        // Selected items may come in any order, so the ends are found by comparison: rows 2, 3 and
        // 4 offer 3 to 5.
        for (QListWidgetItem* item : selected) {
            nFirst = std::min(nFirst, lstFrames->row(item) + 1);
            nLast = std::max(nLast, lstFrames->row(item) + 1);
        }
    }
    const auto range = EditToolsMenu::AskRange(this, int(pFrameList->size()), nFirst, nLast);
    if (!range)
        return;
    // Back to rows from 0: an answer of 3 to 5 takes out rows 2 to 4. An empty result means the
    // trim was refused because fewer than two frames would remain.
    RunEdit(EditToolsMenu::tr("删除一段帧"), [this, range] {
        if (!TrimFrames(*pFrameList, range->first - 1, range->second - 1).isEmpty())
            return true;
        QMessageBox::information(nullptr, tr("提醒"), tr("不能删除所有的帧"), QMessageBox::Ok);
        return false;
    });
}

void GifEditDialog::RemoveEveryNth()
{
    const auto n = EditToolsMenu::AskEveryNth(this, int(pFrameList->size()));
    if (!n)
        return;
    // An empty result means no frame was taken out and no delay was altered, so no undo step is
    // made.
    RunEdit(EditToolsMenu::tr("每隔N帧删除一帧"),
        [this, n] { return !RemoveEveryNthFrame(*pFrameList, *n).isEmpty(); });
}

void GifEditDialog::ChangeSpeedBy(double fFactor)
{
    RunEdit(tr("速度"), [this, fFactor] {
        // The delays are clamped to 3..99 and rounded, so a doubling does not exactly reverse a
        // halving: 60 becomes 99 at half speed, then 50. Undo restores the saved state instead.
        ChangeSpeed(*pFrameList, ToolRows(), fFactor);
        return true;
    });
}

void GifEditDialog::RemoveDuplicates(bool bNearly)
{
    // Captured by reference, which works because RunEdit calls the action before it returns. It
    // stays 0 when nothing was merged, and the user is told the number in either case.
    int nMerged = 0;
    RunEdit(EditToolsMenu::tr("删除重复帧"), [this, bNearly, &nMerged] {
        nMerged = int(RemoveDuplicateFrames(
            *pFrameList, bNearly ? kNearlyShare : 0.0, bNearly ? kNearlyTolerance : 0)
                          .size());
        return nMerged > 0;
    });
    EditToolsMenu::TellMerged(this, nMerged);
}

void GifEditDialog::btnToolsClick()
{
    EditToolsMenu::Tools tools;
    // These are read once, as the menu opens; the functions below do their work after it has
    // closed.
    tools.bCanUndo = pUndo->canUndo();
    tools.bCanRedo = pUndo->canRedo();
    tools.bPlaying = pPlayer->IsPlaying();
    tools.fnUndo = [this] { Undo(); };
    tools.fnRedo = [this] { Redo(); };
    tools.fnPlay = [this] { TogglePlayback(); };
    // Entering crop mode changes no frame and makes no undo step; the edit happens in onCropChosen
    // once a rectangle is chosen.
    tools.fnCrop = [this] {
        pPlayer->Stop();
        pCanvas->SetCropMode(true);
    };
    tools.fnTrim = [this] { TrimRange(); };
    tools.fnRemoveNth = [this] { RemoveEveryNth(); };
    tools.fnSpeedHalf = [this] { ChangeSpeedBy(0.5); };
    tools.fnSpeedDouble = [this] { ChangeSpeedBy(2.0); };
    tools.fnSpeedOther = [this] {
        if (const auto f = EditToolsMenu::AskSpeed(this))
            ChangeSpeedBy(*f);
    };
    tools.fnReverse = [this] {
        RunEdit(EditToolsMenu::tr("倒放"), [this] {
            ReverseFrames(*pFrameList, ToolRows());
            return true;
        });
    };
    tools.fnYoyo = [this] {
        // The turning frames are not repeated, so fewer than three rows yield no copies and the
        // edit counts as not done.
        RunEdit(EditToolsMenu::tr("来回播放"),
            [this] { return !YoyoFrames(*pFrameList, ToolRows()).isEmpty(); });
    };
    tools.fnDuplicates = [this] { RemoveDuplicates(false); };
    tools.fnNearDuplicates = [this] { RemoveDuplicates(true); };
    EditToolsMenu menu(this, tools);
    ExecMenuAtPointer(&menu, btnTools);
    // Run after the menu has closed, so that a dialog opened by the tool does not run inside the
    // menu's loop.
    if (const std::function<void()> fn = menu.Chosen())
        fn();
}
