#pragma once

// Helpers for tests that drive the frame editor: frame lists built in code, the editor's widgets
// found as a user sees them, and answers to the pop-up menu and the open-file dialog.

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <functional>

#include "captions/canvaswnd.h"
#include "recording/cxframe.h"
#include "tests/preview/modal.h"

namespace editor {

// A distinct opaque colour for frame i.
inline QRgb FrameColour(int i) { return QColor::fromHsv((i * 47) % 360, 220, 230).rgb(); }

// nFrames solid frames of the given size in FrameColour(i), with delays 11, 12, 13 ...
inline QList<CxFrame*> MakeFrames(int nFrames, const QSize& size = QSize(64, 48))
{
    QList<CxFrame*> lst;
    for (int i = 0; i < nFrames; ++i) {
        QImage img(size, QImage::Format_RGB32);
        img.fill(FrameColour(i));
        auto* frame = new CxFrame;
        frame->SetPicture(img);
        frame->nDelay = 11 + i;
        lst.append(frame);
    }
    return lst;
}

// The picture the canvas paints now, cut from a rendering of the widget: at scale 1 (a frame
// smaller than the canvas) exactly the frame's pixels, with the captions covering it.
inline QImage CanvasPicture(CanvasWnd* canvas)
{
    const QImage shot = canvas->grab().toImage().convertToFormat(QImage::Format_RGB32);
    return shot.copy(canvas->rctImage);
}

inline QRgb CentrePixel(const QPixmap& pix)
{
    const QImage img = pix.toImage();
    return img.pixel(img.width() / 2, img.height() / 2) | 0xff000000u;
}

inline QPushButton* ButtonWithText(QWidget* parent, const QString& strText)
{
    for (QPushButton* pb : parent->findChildren<QPushButton*>())
        if (pb->text() == strText)
            return pb;
    return nullptr;
}

// The child of entry row of the editor's list with the given object name.
template <class T> T* EntryChild(QListWidget* lst, int row, const char* pszName)
{
    QWidget* w = lst->itemWidget(lst->item(row));
    return w ? w->findChild<T*>(QLatin1String(pszName)) : nullptr;
}

inline QStringList Badges(QListWidget* lst)
{
    QStringList badges;
    for (int r = 0; r < lst->count(); ++r) {
        auto* lbl = EntryChild<QLabel>(lst, r, "frameIdx");
        badges << (lbl ? lbl->text() : QStringLiteral("?"));
    }
    return badges;
}

// Selects exactly the given rows; the last becomes the current row.
inline void SelectRows(QListWidget* lst, const QList<int>& rows)
{
    lst->clearSelection();
    for (int r : rows)
        lst->setCurrentRow(r, QItemSelectionModel::Select);
}

// Waits from a timer for the next pop-up menu, records its entries' texts and clicks entry
// nEntry (-1: closes the menu with Escape). Lives until the menu was answered.
class PopupAnswer : public QObject {
public:
    PopupAnswer(int nEntryToClick, QStringList* pTexts)
        : nEntry(nEntryToClick)
        , pEntries(pTexts)
    {
        connect(&timer, &QTimer::timeout, this, [this] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || !menu->isVisible() || bDone)
                return;
            bDone = true;
            for (QAction* act : menu->actions())
                pEntries->append(act->text());
            QMetaObject::invokeMethod(
                menu,
                [menu, n = nEntry] {
                    if (n < 0 || n >= menu->actions().size())
                        QTest::keyClick(menu, Qt::Key_Escape);
                    else
                        QTest::mouseClick(menu, Qt::LeftButton, {},
                            menu->actionGeometry(menu->actions().at(n)).center());
                },
                Qt::QueuedConnection);
        });
        timer.start(20);
    }
    bool done() const { return bDone; }

private:
    QTimer timer;
    int nEntry;
    QStringList* pEntries;
    bool bDone = false;
};

// A step for Qt's own open-file dialog: records its caption and filters and opens strPath, or
// cancels when strPath is empty.
inline ModalScript::Step OpenInFileDialog(
    const QString& strPath, QString* pCaption = nullptr, QStringList* pFilters = nullptr)
{
    return [=](QWidget* w) {
        auto* fd = qobject_cast<QFileDialog*>(w);
        if (!fd)
            w->close();
        QVERIFY2(fd, w->metaObject()->className());
        if (pCaption)
            *pCaption = fd->windowTitle();
        if (pFilters)
            *pFilters = fd->nameFilters();
        if (strPath.isEmpty()) {
            fd->reject();
            return;
        }
        // Typed as a user would: the dialog's own selection can be reset while it still loads
        // the folder.
        auto* edtName = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(edtName);
        edtName->setText(strPath);
        static_cast<QDialog*>(fd)->accept(); // QFileDialog::accept, through the public base
    };
}

} // namespace editor
