#pragma once

#include <QDialog>
#include <QList>
#include <QString>

#include "export/exportformats.h"
#include "recording/cxframe.h"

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

    // The recording the GIF was made from, for Save As's formats other than GIF: they are written
    // from these frames (full colour, the captions drawn, scaled by fRatio percent). The list must
    // stay unchanged while the dialog lives. Without it they are made from the GIF shown.
    void SetRecording(const QList<CxFrame*>* plstFrames, float fRatio);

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
    // Asks for the file to save to, with the chosen filter's suffix (".gif" at first) added to a
    // name without one, and the chosen filter in *pFilter; an existing file of that name is
    // replaced only when the user agrees. Empty when the user cancelled.
    QString ChooseSaveTarget(QString* pFilter);
    // Writes the GIF now shown to strTarget through a temporary file renamed over it, so an
    // existing file is replaced only by a complete copy. Returns false and sets strError when
    // anything failed; the target is then as it was.
    bool SaveCopy(const QString& strTarget, QString* strError);
    // Writes the recording (or the GIF shown) to strTarget in another format than GIF.
    void SaveExport(const QString& strTarget, ExportFormat format);
    // Compresses the encoder's GIF to nColors colours into the GIF of nFileID + 1 and, on
    // success, shows and saves that file from then on. A failure leaves everything as it was.
    void CompressGif(int nColors);

    QLabel* lblMovie = nullptr;
    QMovie* pMovie = nullptr;
    int nFileID; // the encoder's file, fixed for the dialog's life
    int nCurFileID; // the file shown and saved: nFileID, or nFileID + 1 after a compression
    QString strTitle;
    bool bCompressOnShow = false; // the setting is on and the first show has not come yet
    const QList<CxFrame*>* plstRecording = nullptr;
    float fRecordingRatio = 100.0f;
};
