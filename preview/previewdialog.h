#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QMovie;

// Plays the GIF an encoding wrote, shows its size, frame count and dimensions in the title and
// saves copies of it. exec() returns Accepted when the user asked to edit the frames, Rejected
// otherwise. Destroying the dialog deletes the temporary GIFs it knows about.
class PreviewDialog : public QDialog {
    Q_OBJECT
public:
    // nID names the temporary GIF to show (TempGifPath).
    PreviewDialog(QWidget* parent, int nID);
    ~PreviewDialog() override;

private slots:
    void btnSaveAs();
    void btnEdit();
    void btnCompress();
    void btnCopy();
    void btnMoreClick();
    void menuCompressAfterCreate(bool bOn);

protected:
    // The first show runs the lossless compression when the setting asks for it.
    void showEvent(QShowEvent* pEvent) override;

private:
    void initControl();
    void initMovie();
    // Asks for the file to save to, with ".gif" added to a name without a suffix; an existing
    // file of that name is replaced only when the user agrees. Empty when the user cancelled.
    QString ChooseSaveTarget();
    // Writes the GIF now shown to strTarget through a temporary file renamed over it, so an
    // existing file is replaced only by a complete copy. Returns false and sets strError when
    // anything failed; the target is then as it was.
    bool SaveCopy(const QString& strTarget, QString* strError);
    // Compresses the encoder's GIF to nColors colours into the GIF of nFileID + 1 and, on
    // success, shows and saves that file from then on. A failure leaves everything as it was.
    void CompressGif(int nColors);

    QLabel* lblMovie = nullptr;
    QMovie* pMovie = nullptr;
    int nFileID; // the encoder's file, fixed for the dialog's life
    int nCurFileID; // the file shown and saved: nFileID, or nFileID + 1 after a compression
    QString strTitle;
    bool bCompressOnShow = false; // the setting is on and the first show has not come yet
};
