// The editor's frame operations on lists built in code: what the frames read as afterwards (their
// order by picture), their delays, the frames handed back, and where captions end up.

#include <QtTest>

#include <memory>

#include "captions/cxcaption.h"
#include "editing/frameops.h"
#include "recording/cxframe.h"
#include "tests/editing/framefixture.h"

using fixture::Delays;
using fixture::Frames;
using fixture::Word;

namespace {

// Frees the list and whatever an operation took out of it, however the test ends.
struct FrameOwner {
    // Operations change this list in place, so the destructor frees whatever they left in it, new
    // frames included.
    QList<CxFrame*> frames;
    // Holds frames an operation handed back as removed. The destructor deletes both lists, so a
    // frame may be in only one of them by then.
    QList<CxFrame*> taken;
    ~FrameOwner()
    {
        qDeleteAll(frames);
        qDeleteAll(taken);
    }
};

// Pixel (x, y) tells its own position, so a crop shows which part of the picture it kept.
QImage PositionImage(const QSize& size)
{
    QImage img(size, QImage::Format_RGB32);
    // Red and green hold the low eight bits of x and y, and blue packs the rest, x in its upper
    // four bits. Pixel (600, 300) becomes red 88, green 44, blue 33. No two pixels of a picture
    // below 4096 a side are alike.
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            img.setPixel(x, y, qRgb(x & 0xff, y & 0xff, ((x >> 8) << 4) | (y >> 8)));
    return img;
}

} // namespace

// Qt Test fills a table from each slot ending in _data, then runs the slot of the same name once
// per row of it.
class TestFrameOps : public QObject {
    Q_OBJECT

private slots:
    void cropKeepsPixelsAndCaptionPlaces_data();
    void cropKeepsPixelsAndCaptionPlaces();
    void trimTakesRangeOut_data();
    void trimTakesRangeOut();
    void everyNthKeepsTotalTime_data();
    void everyNthKeepsTotalTime();
    void speedRoundsAndClamps_data();
    void speedRoundsAndClamps();
    void reverseAndYoyo_data();
    void reverseAndYoyo();
    void yoyoCopiesShareTheSourcePixels();
    void duplicatesMergeWithSummedDelays_data();
    void duplicatesMergeWithSummedDelays();
    void nearDuplicateThreshold_data();
    void nearDuplicateThreshold();
    void nearDuplicatesDoNotCreep();
};

void TestFrameOps::cropKeepsPixelsAndCaptionPlaces_data()
{
    QTest::addColumn<QRect>("rc");
    QTest::addColumn<bool>("bCropped");
    QTest::addColumn<QRect>("rcKept"); // the part of the 640x480 picture that remains
    QTest::addColumn<QPoint>("ptInside"); // caption at (200, 150) afterwards
    QTest::addColumn<QPoint>("ptPartly"); // caption at (80, 30), partly left of the crop

    // The captions move by the crop's corner: (200, 150) less (100, 50) is (100, 100), and (80,
    // 30) becomes (-20, -20), which is kept negative rather than pulled back to the edge.
    QTest::newRow("inside") << QRect(100, 50, 300, 200) << true << QRect(100, 50, 300, 200)
                            << QPoint(100, 100) << QPoint(-20, -20);
    // From x 500 only 140 of the 640 columns remain, and from y 400 only 80 of the 480 rows.
    QTest::newRow("past the bottom right is clipped")
        << QRect(500, 400, 300, 300) << true << QRect(500, 400, 140, 80) << QPoint(-300, -250)
        << QPoint(-420, -370);
    // Columns 0 to 99 and rows 0 to 79 remain. The captions move by the clipped corner (0, 0), not
    // by the requested (-50, -50), so they stay where they were.
    QTest::newRow("past the top left is clipped")
        << QRect(-50, -50, 150, 130) << true << QRect(0, 0, 100, 80) << QPoint(200, 150)
        << QPoint(80, 30);
    // The rectangle starts right of the 640 columns and shares no pixel with the picture. The call
    // must return false and leave frames and captions alone.
    QTest::newRow("outside does nothing") << QRect(700, 0, 50, 50) << false << QRect(0, 0, 640, 480)
                                          << QPoint(200, 150) << QPoint(80, 30);
    QTest::newRow("empty does nothing") << QRect(10, 10, 0, 5) << false << QRect(0, 0, 640, 480)
                                        << QPoint(200, 150) << QPoint(80, 30);
}

// Crops three frames with the same picture, then checks every remaining pixel of each against the
// uncropped original, and both caption positions.
void TestFrameOps::cropKeepsPixelsAndCaptionPlaces()
{
    QFETCH(QRect, rc);
    QFETCH(bool, bCropped);
    QFETCH(QRect, rcKept);
    QFETCH(QPoint, ptInside);
    QFETCH(QPoint, ptPartly);

    const QImage imgFull = PositionImage(QSize(640, 480));
    FrameOwner owner;
    for (int i = 0; i < 3; ++i) {
        auto* frame = new CxFrame;
        frame->SetPicture(imgFull);
        owner.frames.append(frame);
    }
    // The captions live on the stack. The crop reaches them through the pointers in the list, and
    // the locals are read again at the end.
    CxCaption inside(3);
    inside.setPos(200, 150);
    CxCaption partly(3);
    partly.setPos(80, 30);
    QList<CxCaption*> captions { &inside, &partly };

    QCOMPARE(CropFrames(owner.frames, captions, rc), bCropped);

    for (const CxFrame* frame : std::as_const(owner.frames)) {
        // In the format of imgFull the two pixel values can be compared whole, alpha included.
        const QImage img = frame->Image().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(img.size(), rcKept.size());
        // The size check before this loop keeps the shifted position inside imgFull, since each
        // rcKept lies within 640x480.
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (img.pixel(x, y) != imgFull.pixel(x + rcKept.x(), y + rcKept.y()))
                    QFAIL(
                        qPrintable(QString("pixel %1,%2 is not from the kept part").arg(x).arg(y)));
    }
    QCOMPARE(QPoint(inside.nX, inside.nY), ptInside);
    QCOMPARE(QPoint(partly.nX, partly.nY), ptPartly);
}

// Both ends are rows counted from 0, and the last row is taken too, so 1 to 3 takes B, C and D.
void TestFrameOps::trimTakesRangeOut_data()
{
    QTest::addColumn<int>("nFirst");
    QTest::addColumn<int>("nLast");
    QTest::addColumn<QString>("strLeft");
    QTest::addColumn<QString>("strTaken");

    QTest::newRow("middle") << 1 << 3 << "AE"
                            << "BCD";
    QTest::newRow("one frame") << 4 << 4 << "ABCD"
                               << "E";
    // The range is cut to the rows that exist: -5 to 1 becomes 0 to 1.
    QTest::newRow("clipped at the start") << -5 << 1 << "CDE"
                                          << "AB";
    QTest::newRow("clipped at the end") << 3 << 99 << "ABC"
                                        << "DE";
    // At least two frames have to stay. Taking A to D would leave only E, so the whole trim is
    // refused and nothing is handed back.
    QTest::newRow("would leave one") << 0 << 3 << "ABCDE"
                                     << "";
    QTest::newRow("would leave none") << 0 << 4 << "ABCDE"
                                      << "";
    // A range given backwards is not swapped round. It takes nothing.
    QTest::newRow("first after last") << 3 << 2 << "ABCDE"
                                      << "";
}

void TestFrameOps::trimTakesRangeOut()
{
    QFETCH(int, nFirst);
    QFETCH(int, nLast);
    QFETCH(QString, strLeft);
    QFETCH(QString, strTaken);

    FrameOwner owner;
    owner.frames = Frames("ABCDE");
    owner.taken = TrimFrames(owner.frames, nFirst, nLast);
    QCOMPARE(Word(owner.frames), strLeft);
    QCOMPARE(Word(owner.taken), strTaken);
}

// The delay of a removed frame is added to the frame before it, so the animation lasts as long as
// it did.
void TestFrameOps::everyNthKeepsTotalTime_data()
{
    QTest::addColumn<QString>("strWord");
    QTest::addColumn<QList<int>>("delays");
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("strLeft");
    QTest::addColumn<QList<int>>("delaysLeft");

    // C and F go. B gets 11 + 12 = 23 and E gets 14 + 15 = 29, and the total stays 91.
    QTest::newRow("every third of seven") << "ABCDEFG" << QList<int> { 10, 11, 12, 13, 14, 15, 16 }
                                          << 3 << "ABDEG" << QList<int> { 10, 23, 13, 29, 16 };
    QTest::newRow("every second of five")
        << "ABCDE" << QList<int> { 5, 6, 7, 8, 9 } << 2 << "ACE" << QList<int> { 11, 15, 9 };
    QTest::newRow("n below two does nothing")
        << "ABC" << QList<int> { 5, 6, 7 } << 1 << "ABC" << QList<int> { 5, 6, 7 };
    // Removing B would leave a single frame, so the list and its delays stay as they are.
    QTest::newRow("would leave one frame")
        << "AB" << QList<int> { 5, 6 } << 2 << "AB" << QList<int> { 5, 6 };
    // A GIF delay holds at most 65535. A with B would make 65600, so B stays although its turn has
    // come, while D still joins C as 7 + 8 = 15.
    QTest::newRow("a sum past the GIF limit stays apart")
        << "ABCD" << QList<int> { 65000, 600, 7, 8 } << 2 << "ABC" << QList<int> { 65000, 600, 15 };
}

void TestFrameOps::everyNthKeepsTotalTime()
{
    QFETCH(QString, strWord);
    QFETCH(QList<int>, delays);
    QFETCH(int, n);
    QFETCH(QString, strLeft);
    QFETCH(QList<int>, delaysLeft);

    FrameOwner owner;
    owner.frames = Frames(strWord, delays);
    owner.taken = RemoveEveryNthFrame(owner.frames, n);
    QCOMPARE(Word(owner.frames), strLeft);
    QCOMPARE(Delays(owner.frames), delaysLeft);
    // Frames left and frames taken add up to the letters of the word, so none was dropped without
    // being handed back.
    QCOMPARE(owner.frames.size() + owner.taken.size(), strWord.size());
}

void TestFrameOps::speedRoundsAndClamps_data()
{
    QTest::addColumn<QList<int>>("delays");
    QTest::addColumn<QList<int>>("rows");
    QTest::addColumn<double>("fFactor");
    QTest::addColumn<QList<int>>("expected");

    // Delay / factor rounded half up, then kept within 3..99.
    QTest::newRow("2x: 1.5 and 2 clamp to 3, 49.5 rounds up")
        << QList<int> { 3, 4, 99 } << QList<int>() << 2.0 << QList<int> { 3, 3, 50 };
    // 2.5, 4.5 and 22.5 go up to 3, 5 and 23.
    QTest::newRow("2x: halves round up")
        << QList<int> { 5, 9, 45 } << QList<int>() << 2.0 << QList<int> { 3, 5, 23 };
    // An empty row list means every frame. 60 / 0.5 is 120, which is cut to 99.
    QTest::newRow("0.5x: slower, clamped at 99")
        << QList<int> { 3, 40, 60 } << QList<int>() << 0.5 << QList<int> { 6, 80, 99 };
    // 33.3 and 66.7 round to 33 and 67, and 150 is cut to 99.
    QTest::newRow("typed 0.3") << QList<int> { 10, 20, 45 } << QList<int>() << 0.3
                               << QList<int> { 33, 67, 99 };
    // The quotients are 7.5, 12.5 and 17.5. The double nearest to 0.4 lies slightly above it, so
    // an exact division by it falls just short of each half, yet the halves must still go up.
    QTest::newRow("typed 0.4: halves round up though 0.4 has no exact binary form")
        << QList<int> { 3, 5, 7 } << QList<int>() << 0.4 << QList<int> { 8, 13, 18 };
    // 30 / 1.5 is 20 for rows 0 and 2. Row 1 is not selected and keeps 30.
    QTest::newRow("typed 1.5 on the selected rows only")
        << QList<int> { 30, 30, 30 } << QList<int> { 0, 2 } << 1.5 << QList<int> { 20, 30, 20 };
    // A factor of 1 is not a no-op, because the limits are still applied.
    QTest::newRow("a delay over 99 from an opened GIF is brought within limits at 1x")
        << QList<int> { 250, 2 } << QList<int>() << 1.0 << QList<int> { 99, 3 };
    // The 2 stays below the lower limit of 3, which shows that a refused factor skips the clamping
    // as well.
    QTest::newRow("zero factor does nothing")
        << QList<int> { 30, 2 } << QList<int>() << 0.0 << QList<int> { 30, 2 };
    QTest::newRow("negative factor does nothing")
        << QList<int> { 30, 2 } << QList<int>() << -2.0 << QList<int> { 30, 2 };
}

void TestFrameOps::speedRoundsAndClamps()
{
    QFETCH(QList<int>, delays);
    QFETCH(QList<int>, rows);
    QFETCH(double, fFactor);
    QFETCH(QList<int>, expected);

    FrameOwner owner;
    // Only the delays matter here, so every frame gets the same letter.
    owner.frames = Frames(QString(delays.size(), 'A'), delays);
    ChangeSpeed(owner.frames, rows, fFactor);
    QCOMPARE(Delays(owner.frames), expected);
}

// A yoyo appends the frames between the first and last chosen ones in backward order. The two ends
// are not repeated, so a looping GIF does not show them twice in a row.
void TestFrameOps::reverseAndYoyo_data()
{
    QTest::addColumn<QString>("strWord");
    QTest::addColumn<QList<int>>("rows");
    QTest::addColumn<QString>("strReversed");
    QTest::addColumn<QString>("strYoyo");

    QTest::newRow("one frame") << "A" << QList<int>() << "A"
                               << "A";
    // Nothing lies between two frames, so the yoyo adds none.
    QTest::newRow("two frames") << "AB" << QList<int>() << "BA"
                                << "AB";
    QTest::newRow("three frames") << "ABC" << QList<int>() << "CBA"
                                  << "ABCB";
    QTest::newRow("five frames") << "ABCDE" << QList<int>() << "EDCBA"
                                 << "ABCDEDCB";
    // The rows come unsorted and must still count as 1, 2, 3. Reversing turns BCD into DCB in
    // place. The yoyo adds only C, at the end of the whole list rather than after D.
    QTest::newRow("rows 1 to 3 of five") << "ABCDE" << QList<int> { 3, 1, 2 } << "ADCBE"
                                         << "ABCDEC";
    // Rows with a gap trade places among themselves, so A and E swap while B, C and D stay put.
    QTest::newRow("rows 0 and 4 of five") << "ABCDE" << QList<int> { 0, 4 } << "EBCDA"
                                          << "ABCDE";
    QTest::newRow("rows out of range are ignored")
        << "ABCDE" << QList<int> { -1, 1, 2, 3, 9 } << "ADCBE"
        << "ABCDEC";
}

void TestFrameOps::reverseAndYoyo()
{
    QFETCH(QString, strWord);
    QFETCH(QList<int>, rows);
    QFETCH(QString, strReversed);
    QFETCH(QString, strYoyo);

    // The delays travel with their frames.
    QList<int> delays;
    // The character code of the letter serves as the delay, for example 65 for A, so a frame's
    // delay turned back into a character must give the letter of its own picture.
    for (QChar c : strWord)
        delays.append(c.unicode());
    FrameOwner reversed;
    reversed.frames = Frames(strWord, delays);
    ReverseFrames(reversed.frames, rows);
    QCOMPARE(Word(reversed.frames), strReversed);
    for (const CxFrame* frame : std::as_const(reversed.frames))
        QCOMPARE(QString(QChar(frame->nDelay)), Word({ const_cast<CxFrame*>(frame) }));

    // The yoyo gets a list of its own, because the reversal has already reordered the first one.
    FrameOwner yoyo;
    yoyo.frames = Frames(strWord, delays);
    // The returned frames are also in yoyo.frames, which frees them. Putting them in taken as well
    // would delete them twice.
    const QList<CxFrame*> lstNew = YoyoFrames(yoyo.frames, rows);
    QCOMPARE(Word(yoyo.frames), strYoyo);
    // This compares pointers: the result must be the very tail of the list, in the same order.
    QCOMPARE(lstNew, yoyo.frames.mid(strWord.size()));
    for (const CxFrame* frame : std::as_const(yoyo.frames))
        QCOMPARE(QString(QChar(frame->nDelay)), Word({ const_cast<CxFrame*>(frame) }));
}

// A yoyo of ABC adds one frame for B. It is an object of its own, so both can be deleted, while
// its pPixmap equals that of the source.
void TestFrameOps::yoyoCopiesShareTheSourcePixels()
{
    FrameOwner owner;
    owner.frames = Frames("ABC");
    const QList<CxFrame*> lstNew = YoyoFrames(owner.frames, {});
    QCOMPARE(lstNew.size(), 1);
    QVERIFY(lstNew.first() != owner.frames.at(1));
    QCOMPARE(lstNew.first()->pPixmap, owner.frames.at(1)->pPixmap);
}

void TestFrameOps::duplicatesMergeWithSummedDelays_data()
{
    QTest::addColumn<QString>("strWord");
    QTest::addColumn<QList<int>>("delays");
    QTest::addColumn<QString>("strLeft");
    QTest::addColumn<QList<int>>("delaysLeft");
    QTest::addColumn<QString>("strTaken");

    // Only neighbours merge. The runs give 1 + 2 + 3 = 6 and 4 + 5 = 9, and the last A stays
    // because B stands between it and the others.
    QTest::newRow("AAABBA") << "AAABBA" << QList<int> { 1, 2, 3, 4, 5, 6 } << "ABA"
                            << QList<int> { 6, 9, 6 } << "AAB";
    QTest::newRow("no duplicates")
        << "ABAB" << QList<int> { 1, 2, 3, 4 } << "ABAB" << QList<int> { 1, 2, 3, 4 } << "";
    QTest::newRow("all the same") << "AAAA" << QList<int> { 5, 5, 5, 5 } << "A" << QList<int> { 20 }
                                  << "AAA";
    // A third 30000 would bring the sum to 90000, past 65535, so the third frame is kept and
    // collects the 10 after it.
    QTest::newRow("a sum past the GIF limit starts a new frame")
        << "AAAA" << QList<int> { 30000, 30000, 30000, 10 } << "AA" << QList<int> { 60000, 30010 }
        << "AA";
}

void TestFrameOps::duplicatesMergeWithSummedDelays()
{
    QFETCH(QString, strWord);
    QFETCH(QList<int>, delays);
    QFETCH(QString, strLeft);
    QFETCH(QList<int>, delaysLeft);
    QFETCH(QString, strTaken);

    FrameOwner owner;
    owner.frames = Frames(strWord, delays);
    // Keeps the pointers as they were before the call, for the identity check at the end.
    const QList<CxFrame*> lstBefore = owner.frames;
    owner.taken = RemoveDuplicateFrames(owner.frames);
    QCOMPARE(Word(owner.frames), strLeft);
    QCOMPARE(Delays(owner.frames), delaysLeft);
    QCOMPARE(Word(owner.taken), strTaken);
    // The frames left and taken are the very objects of the list, none lost and none copied.
    QList<CxFrame*> lstAll = owner.frames + owner.taken;
    // Both lists are sorted by address, since the frames left and taken no longer stand in their
    // first order.
    std::sort(lstAll.begin(), lstAll.end());
    QList<CxFrame*> lstSorted = lstBefore;
    std::sort(lstSorted.begin(), lstSorted.end());
    QCOMPARE(lstAll, lstSorted);
}

// The frames have 100 pixels, so a share of 0.05 allows five changed ones. A pixel counts as
// changed only when it differs by more than the tolerance.
void TestFrameOps::nearDuplicateThreshold_data()
{
    QTest::addColumn<int>("nPixels"); // pixels of the 10x10 second frame that are changed
    QTest::addColumn<int>("nBy"); // by this much in the green channel
    QTest::addColumn<int>("nLeft"); // frames left with a share of 0.05 and a tolerance of 8

    QTest::newRow("five pixels, the share exactly") << 5 << 9 << 1;
    QTest::newRow("six pixels, one more") << 6 << 9 << 2;
    QTest::newRow("all pixels by the tolerance itself") << 100 << 8 << 1;
    QTest::newRow("all pixels by one more") << 100 << 9 << 2;
}

void TestFrameOps::nearDuplicateThreshold()
{
    QFETCH(int, nPixels);
    QFETCH(int, nBy);
    QFETCH(int, nLeft);

    QImage img(10, 10, QImage::Format_RGB32);
    img.fill(qRgb(100, 100, 100));
    QImage imgChanged = img.copy();
    // Changed pixels fill the picture row by row: number 15 is at x 5, y 1.
    for (int i = 0; i < nPixels; ++i)
        imgChanged.setPixel(i % 10, i / 10, qRgb(100, 100 + nBy, 100));
    FrameOwner owner;
    for (const QImage& picture : { img, imgChanged }) {
        auto* frame = new CxFrame;
        frame->SetPicture(picture);
        frame->nDelay = 7;
        owner.frames.append(frame);
    }

    // The default call runs first on a second list with the same two frames, and must leave both
    // apart even where the call with a share merges them.
    FrameOwner exact;
    exact.frames = { owner.frames.at(0), owner.frames.at(1) };
    exact.taken = RemoveDuplicateFrames(exact.frames);
    QCOMPARE(exact.frames.size(), 2); // without a share only equal pixels merge
    // Both lists are emptied before exact is destroyed, because owner holds the same frames and
    // frees them.
    exact.frames.clear();
    exact.taken.clear();

    owner.taken = RemoveDuplicateFrames(owner.frames, 0.05, 8);
    QCOMPARE(owner.frames.size(), nLeft);
    // Merged frames add their delays, 7 + 7 = 14. Frames that stay apart keep 7.
    QCOMPARE(owner.frames.first()->nDelay, nLeft == 1 ? 14 : 7);
}

void TestFrameOps::nearDuplicatesDoNotCreep()
{
    // Each frame changes one more pixel of the first: every frame is within one pixel of the one
    // before it, but a frame is merged only while it is within one pixel of the frame it joins.
    FrameOwner owner;
    QImage img(10, 10, QImage::Format_RGB32);
    img.fill(qRgb(0, 0, 0));
    for (int i = 0; i < 5; ++i) {
        if (i > 0)
            img.setPixel(i, 0, qRgb(255, 255, 255));
        auto* frame = new CxFrame;
        frame->SetPicture(img);
        frame->nDelay = 10;
        owner.frames.append(frame);
    }
    // One pixel of 100 may differ. Frame 1 joins frame 0, but frame 2 differs from frame 0 in two
    // pixels and starts anew. Frame 3 joins frame 2, and frame 4 is left alone with 10.
    owner.taken = RemoveDuplicateFrames(owner.frames, 0.01, 0);
    QCOMPARE(Delays(owner.frames), (QList<int> { 20, 20, 10 }));
}

// The class with Q_OBJECT is defined in this .cpp, so the code moc generates for it has to be
// included after it.
QTEST_MAIN(TestFrameOps)
#include "tst_frameops.moc"
