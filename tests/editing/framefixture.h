#pragma once

// Frame lists for the editor's operations, built in code: each frame is a solid picture in the
// colour of a letter, so a list reads as a word ("AAB") and any order or merge shows in the word.
// Every frame gets a picture of its own, as a recording does, even when two look the same.

#include <QColor>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QString>

#include "recording/cxframe.h"

namespace fixture {

inline QRgb LetterColour(QChar c)
{
    return QColor::fromHsv((c.unicode() * 37) % 360, 200, 220).rgb();
}

// Frames for the letters of strWord, with the delays given (10, 11, 12 ... when none are).
inline QList<CxFrame*> Frames(
    const QString& strWord, const QList<int>& delays = {}, const QSize& size = QSize(8, 6))
{
    QList<CxFrame*> lst;
    for (qsizetype i = 0; i < strWord.size(); ++i) {
        QImage img(size, QImage::Format_RGB32);
        img.fill(LetterColour(strWord.at(i)));
        auto* frame = new CxFrame;
        frame->SetPicture(img);
        frame->nDelay = i < delays.size() ? delays.at(i) : 10 + static_cast<int>(i);
        lst.append(frame);
    }
    return lst;
}

// The word the frames read as; '?' for a picture that is not a solid letter colour.
inline QString Word(const QList<CxFrame*>& frames, const QString& strLetters = "ABCDEFGH")
{
    QString str;
    for (const CxFrame* frame : frames) {
        const QImage img = frame->Image().convertToFormat(QImage::Format_RGB32);
        QChar cFound('?');
        for (QChar c : strLetters) {
            QImage solid(img.size(), QImage::Format_RGB32);
            solid.fill(LetterColour(c));
            if (solid == img)
                cFound = c;
        }
        str += cFound;
    }
    return str;
}

inline QList<int> Delays(const QList<CxFrame*>& frames)
{
    QList<int> lst;
    for (const CxFrame* frame : frames)
        lst.append(frame->nDelay);
    return lst;
}

} // namespace fixture
