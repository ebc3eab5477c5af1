// Frame sets and the frame merger: references held and released, nested sets, the output's
// screen and background, per-frame requests, crops, the memory-saving mode for huge inputs,
// and an abort in the middle of a merge.

#include "enginetest.h"
#include "sorbex.h"

#include <QByteArray>
#include <QTest>

#include <cstring>

#include "asanlimits.h"

using namespace enginetest;

namespace {

// One frame per image of the stream in the current frame set, as the driver's input step adds
// them; the frames then hold the only references to the stream.
void addFrames(Gif_Stream* stream)
{
    // An index of -1 appends. Each call takes one more reference to the stream and one to the
    // image, so a stream with two images ends at a count of 2.
    for (int i = 0; i < stream->nimages; ++i)
        add_frame(frames, -1, stream, stream->images[i]);
}

// Counts streams destroyed while it is alive.
struct StreamDeaths {
    // Streams destroyed since construction. An instance made after the setup code therefore starts
    // at 0, whatever was freed before it.
    int count = 0;
    // The hook has to be a plain function, so the object to count on arrives through the user
    // pointer given at registration.
    static void hook(int, void*, void* user) { ++static_cast<StreamDeaths*>(user)->count; }
    // The hook keeps this object's address, so the object must stay where it is. The destructor
    // passes the same kind, function and pointer to take exactly this registration out again.
    StreamDeaths() { Gif_AddDeletionHook(GIF_T_STREAM, hook, this); }
    ~StreamDeaths() { Gif_RemoveDeletionHook(GIF_T_STREAM, hook, this); }
};

// Gives each merge fresh defaults, so a test states only the options it depends on.
Gt_OutputData runOptions()
{
    Gt_OutputData od;
    init_output_data(&od);
    return od;
}

}

// Most tests build small streams in memory, put them in the global frame set, run
// merge_frame_interval over it and compare the output's fields, the captured messages and the
// reference counts. The engine works on globals (frames, merger, def_frame, error_count), so each
// test starts from a reset state.
class TestFrameset : public QObject {
    Q_OBJECT

private slots:
    // Runs before every test and every data row. The frame set must be made anew each time,
    // because an aborted merge leaves the global pointer null. The 16 is no upper limit: one test
    // adds 2328 frames. The input name is the prefix expected in messages such as "in.gif:
    // background color not in colormap".
    void init()
    {
        reset_engine_state();
        mode = MERGING;
        input_name = "in.gif";
        frames = new_frameset(16);
    }
    // Qt calls this even when a comparison has failed and left the test early, so frames and
    // streams from a failed test do not reach the next one.
    void cleanup() { reset_engine_state(); }

    void addFrameHoldsAndReleasesReferences();
    void replacingAFrameKeepsItsStreamAlive();
    void visitsNestedSetsAndInheritsTiming();
    void emptySelectionIsAnError_data();
    void emptySelectionIsAnError();
    void mergesFramesAndReleasesInputs();
    void backgroundComesFromDisposedFrames_data();
    void backgroundComesFromDisposedFrames();
    void conflictingBackgroundsWarnOncePerProcess();
    void appliesFrameRequests();
    void transparencyRequests_data();
    void transparencyRequests();
    void copiesExtensionsBeforeTheirImage();
    void sharedCropBecomesTheScreen();
    void totalCropPassesItsDelayOn();
    void cropThatDoesNotFitIsIgnored();
    void transparentEdgesAreCroppedAway();
    void rotatesWithinInputScreen();
    void hugeInputsAreKeptCompressed_data();
    void hugeInputsAreKeptCompressed();
    void abortInsideMergeFreesEverything();
    void abortWhileCopyingAnExtensionLeaksNothing();
};

void TestFrameset::addFrameHoldsAndReleasesReferences()
{
    Gif_Image* a = makeImage(0, 0, 1, 1, bytes({ 0 }));
    Gif_Image* b = makeImage(0, 0, 1, 1, bytes({ 0 }));
    Gif_Stream* stream = makeStream(1, 1, makeColormap(1), { a, b });
    // makeStream hands the stream out with a count of 0, so this makes 1 and the two frames added
    // below make 3. Without it, clear_frameset would destroy the stream and the counts could not
    // be read afterwards.
    ++stream->refcount; // the test's own reference

    // def_frame is the template that add_frame copies from. The delay stays in it for later
    // frames, while the name is moved out to the first one.
    def_frame.delay = 9;
    def_frame.name = Gif_CopyString("once");
    Gt_Frame* first = add_frame(frames, -1, stream, a);
    QCOMPARE(first->delay, 9);
    QCOMPARE(QByteArray(first->name), QByteArray("once"));
    QVERIFY(!def_frame.name); // a once-option goes to one frame only
    Gt_Frame* second = add_frame(frames, -1, stream, a);
    QVERIFY(!second->name);
    QCOMPARE(second->delay, 9); // ordinary options stay in the template
    QCOMPARE(stream->refcount, 3);
    // One reference from the stream's own image list and one from each of the two frames.
    QCOMPARE(a->refcount, 3);

    // The image counts show the swap: a falls from 3 to 2 and b rises from 1 to 2. The stream
    // loses one reference and gains one, so it stays at 3.
    add_frame(frames, 1, stream, b); // replaces frame 1, releasing its references first
    QCOMPARE(frames->count, 2);
    QCOMPARE(a->refcount, 2);
    QCOMPARE(b->refcount, 2);
    QCOMPARE(stream->refcount, 3);

    clear_frameset(frames, 0);
    QCOMPARE(frames->count, 0);
    QCOMPARE(stream->refcount, 1);
    QCOMPARE(a->refcount, 1);
    QCOMPARE(b->refcount, 1);
    // Gives back the test's own reference, the last one left.
    Gif_DeleteStream(stream);
}

void TestFrameset::replacingAFrameKeepsItsStreamAlive()
{
    // The frame holds the stream's only reference and is replaced by another image of it.
    Gif_Image* a = makeImage(0, 0, 1, 1, bytes({ 0 }));
    Gif_Image* b = makeImage(0, 0, 1, 1, bytes({ 0 }));
    Gif_Stream* stream = makeStream(1, 1, makeColormap(1), { a, b });
    add_frame(frames, -1, stream, a);
    // Installed before the replacement, so a stream destroyed in the middle of add_frame would be
    // counted.
    StreamDeaths deaths;
    // Releasing the old frame first would take the stream's count from 1 to 0 and destroy it, and
    // image b with it, before the new frame took its reference. The zero deaths below rule that
    // out.
    Gt_Frame* frame = add_frame(frames, 0, stream, b);
    QCOMPARE(deaths.count, 0);
    QCOMPARE(frames->count, 1);
    QCOMPARE(frame->stream, stream);
    QCOMPARE(frame->image, b);
    // Still the one frame's reference. Image a is back to the stream's own reference, while b has
    // that and the frame's.
    QCOMPARE(stream->refcount, 1);
    QCOMPARE(a->refcount, 1);
    QCOMPARE(b->refcount, 2);
    clear_frameset(frames, 0);
    QCOMPARE(deaths.count, 1);
}

void TestFrameset::visitsNestedSetsAndInheritsTiming()
{
    Gif_Image* outer = makeImage(0, 0, 1, 1, bytes({ 0 }));
    outer->delay = 40;
    outer->disposal = 2;
    outer->name = Gif_CopyString("outer");
    Gif_Image* inner = makeImage(0, 0, 1, 1, bytes({ 0 }));
    Gif_Stream* stream = makeStream(1, 1, makeColormap(1), { outer, inner });
    addFrames(stream);
    frames->entries[0].use = -1; // replaced by its nested set
    frames->entries[0].nest = new_frameset(1);
    // The same image now stands in the set twice: here and as top-level entry 1, which addFrames
    // made.
    add_frame(frames->entries[0].nest, -1, stream, inner);
    frames->entries[1].use = 0; // deleted

    // Both ends are inclusive, so this covers entries 0 and 1. Entry 0 leads into its nested set
    // and entry 1 is skipped, which leaves one frame in merger.
    visit_gt_frameset(frames, 0, frames->count - 1);
    QCOMPARE(nmerger, 1);
    Gt_Frame* picked = merger[0];
    QCOMPARE(picked->image, inner);
    // The inner image set no delay, disposal or name of its own, so the picked frame shows the
    // values of the outer frame it replaces.
    QCOMPARE(picked->delay, 40);
    QCOMPARE(picked->disposal, 2);
    QCOMPARE(QByteArray(picked->name), QByteArray("outer"));
    // The name is a separate copy, so the frame and the image can each free their own.
    QVERIFY(picked->name != outer->name);
}

void TestFrameset::emptySelectionIsAnError_data()
{
    QTest::addColumn<int>("framesInSet");
    QTest::newRow("empty set") << 0;
    QTest::newRow("every frame deleted") << 2;
}

void TestFrameset::emptySelectionIsAnError()
{
    QFETCH(int, framesInSet);
    if (framesInSet) {
        Gif_Stream* stream = makeStream(1, 1, makeColormap(1),
            { makeImage(0, 0, 1, 1, bytes({ 0 })), makeImage(0, 0, 1, 1, bytes({ 0 })) });
        addFrames(stream);
        // The frames stay in the set but are marked unused, which must give the same result as a
        // set with no frames at all.
        frames->entries[0].use = frames->entries[1].use = 0;
    }
    MessageCapture capture;
    Gt_OutputData od = runOptions();
    int huge = -1;
    // An end of -1 stands for the last frame of the set. With nothing selected the merge returns
    // null and counts one error, instead of returning a stream without images.
    QVERIFY(!merge_frame_interval(frames, 0, -1, &od, 0, &huge));
    QCOMPARE(capture.text(), QByteArray("sorbex: empty output GIF not written\n"));
    QCOMPARE(error_count, 1);
}

void TestFrameset::mergesFramesAndReleasesInputs()
{
    // This image draws colours 0 and 1 and the next one 2 and 0, so the output needs all three
    // colours and the indices stay as they were.
    Gif_Image* a = makeImage(0, 0, 4, 2, bytes({ 0, 1, 1, 0, 1, 0, 0, 1 }));
    a->delay = 5;
    Gif_Image* b = makeImage(1, 1, 2, 1, bytes({ 2, 0 }));
    b->delay = 7;
    Gif_Stream* stream = makeStream(4, 2, makeColormap(3), { a, b });
    stream->loopcount = 0;
    addFrames(stream);
    StreamDeaths deaths;

    Gt_OutputData od = runOptions();
    // Starts at a value the merge does not give, so the 0 checked below must have been written by
    // the call.
    int huge = -1;
    Gif_Stream* out = merge_frame_interval(frames, 0, -1, &od, 0, &huge);
    QVERIFY(out);
    QCOMPARE(huge, 0);
    QCOMPARE(deaths.count, 1); // the frames held the input's last references
    QCOMPARE(out->nimages, 2);
    QCOMPARE(out->global->ncol, 3);
    QCOMPARE(int(out->screen_width), 4);
    QCOMPARE(int(out->screen_height), 2);
    QCOMPARE(out->loopcount, int64_t(0)); // -2 keeps the input's
    QCOMPARE(pixelsOf(out->images[0]), bytes({ 0, 1, 1, 0, 1, 0, 0, 1 }));
    QCOMPARE(pixelsOf(out->images[1]), bytes({ 2, 0 }));
    QCOMPARE(int(out->images[1]->delay), 7);
    QCOMPARE(int(out->images[1]->left), 1);
    QVERIFY(!out->images[0]->compressed); // kept decoded: nothing else needs compressing yet

    // Merged frames have given up their images: merging them again finds nothing to output,
    // and clearing them releases nothing twice.
    {
        MessageCapture capture;
        // The entries are still in the set, but without images. The output stream begun for this
        // call is destroyed again, which adds one to the death count.
        QVERIFY(!merge_frame_interval(frames, 0, -1, &od, 0, &huge));
        QCOMPARE(capture.text(), QByteArray("sorbex: empty output GIF not written\n"));
        error_count = 0;
    }
    clear_frameset(frames, 0);
    Gif_DeleteStream(out);
    QCOMPARE(deaths.count, 3); // the input, the output not written, the output

    // Options override the loop count and the screen.
    Gif_Stream* again = makeStream(4, 2, makeColormap(1), { makeImage(0, 0, 1, 1, bytes({ 0 })) });
    again->loopcount = 3;
    addFrames(again);
    od.loopcount = -1;
    // The input's screen is 4 x 2. A result of 9 x 1 shows that the options replace it, instead of
    // being combined with it as a minimum: the height falls from 2 to 1, which still covers the 1
    // x 1 image.
    od.screen_width = 9;
    od.screen_height = 1; // the screen still grows to cover the image
    out = merge_frame_interval(frames, 0, -1, &od, 1, &huge);
    QCOMPARE(out->loopcount, int64_t(-1));
    QCOMPARE(int(out->screen_width), 9);
    QCOMPARE(int(out->screen_height), 1);
    QVERIFY(out->images[0]->compressed && !out->images[0]->rows); // compress_immediately
    Gif_DeleteStream(out);
}

void TestFrameset::backgroundComesFromDisposedFrames_data()
{
    QTest::addColumn<QByteArray>("firstPixels");
    QTest::addColumn<int>("background");
    QTest::addColumn<QByteArray>("messages");
    QTest::addColumn<int>("errors");

    // Input background is colour 2. When pixels use it, it is in the output colormap at the
    // slot the merge gave it; when not, it is absent.
    QTest::newRow("background colour in use") << bytes({ 2, 1 }) << 1 << QByteArray() << 0;
    // The fallback is slot 0. The output is still written, although the missing colour counts as
    // an error.
    QTest::newRow("background colour never drawn")
        << bytes({ 0, 1 }) << 0 << QByteArray("in.gif: background color not in colormap\n") << 1;
}

void TestFrameset::backgroundComesFromDisposedFrames()
{
    QFETCH(QByteArray, firstPixels);
    QFETCH(int, background);
    QFETCH(QByteArray, messages);
    QFETCH(int, errors);

    // Disposal 2 restores the area to the background, which is what makes the input's background
    // colour matter to the merge.
    Gif_Image* a = makeImage(0, 0, 2, 1, firstPixels, -1, 2);
    Gif_Image* b = makeImage(0, 0, 2, 1, bytes({ 1, 1 }), -1, 2);
    Gif_Stream* stream = makeStream(2, 1, makeColormap(3), { a, b });
    stream->background = 2;
    addFrames(stream);

    MessageCapture capture;
    Gt_OutputData od = runOptions();
    int huge = 0;
    Gif_Stream* out = merge_frame_interval(frames, 0, -1, &od, 0, &huge);
    QVERIFY(out);
    // In the first row the pixels use colours 1 and 2 but not 0, so they take slots 0 and 1 and
    // the background becomes 1. In the second row colours 0 and 1 fill the table and colour 2 has
    // no slot.
    QCOMPARE(int(out->background), background);
    // Checked only on success: after the fallback, slot 0 holds a colour other than the one asked
    // for.
    if (errors == 0)
        QVERIFY(out->global->colors[background].red == colorNumber(2).red);
    QCOMPARE(capture.text(), messages);
    QCOMPARE(error_count, errors);
    Gif_DeleteStream(out);
}

void TestFrameset::conflictingBackgroundsWarnOncePerProcess()
{
    const QByteArray warning = "sorbex: warning: input images have conflicting background colors\n";
    const QByteArray hint = "sorbex: (This means some animation frames may appear incorrect.)\n";
    MessageCapture capture;
    // The second run repeats the conflict without resetting the engine, to show which part of the
    // message comes back.
    for (int run = 0; run < 2; ++run) {
        // Two inputs whose disposed frames ask for different background colours.
        Gif_Stream* first
            = makeStream(1, 1, makeColormap(2), { makeImage(0, 0, 1, 1, bytes({ 0 }), -1, 2) });
        first->background = 0;
        Gif_Stream* second
            = makeStream(1, 1, makeColormap(2), { makeImage(0, 0, 1, 1, bytes({ 1 }), -1, 2) });
        second->background = 1;
        addFrames(first);
        addFrames(second);
        Gt_OutputData od = runOptions();
        int huge = 0;
        Gif_Stream* out = merge_frame_interval(frames, 0, -1, &od, 0, &huge);
        QCOMPARE(int(out->background), 0); // the first choice wins
        Gif_DeleteStream(out);
        clear_frameset(frames, 0);
    }
    // The warning is given on both runs, the explaining hint only on the first. Neither counts as
    // an error.
    QCOMPARE(capture.text(), warning + hint + warning);
    QCOMPARE(error_count, 0);
}

void TestFrameset::appliesFrameRequests()
{
    Gif_Image* a = makeImage(1, 0, 2, 1, bytes({ 0, 1 }));
    a->name = Gif_CopyString("keep me not");
    a->comment = Gif_NewComment();
    Gif_AddComment(a->comment, "image comment", -1);
    Gif_Image* b = makeImage(2, 1, 2, 1, bytes({ 1, 0 }));
    b->name = Gif_CopyString("b");
    Gif_Stream* stream = makeStream(5, 3, makeColormap(2), { a, b });
    addFrames(stream);

    Gt_Frame& fa = frames->entries[0];
    fa.no_name = 1;
    // Drops the image's own comment only. The comment attached to the frame is still output, so
    // exactly one is left.
    fa.no_comments = 1;
    fa.comment = Gif_NewComment();
    Gif_AddComment(fa.comment, "frame comment", -1);
    fa.delay = 33;
    fa.disposal = 3;
    fa.interlacing = 1;
    fa.flip_horizontal = 1; // within the 5-wide screen: left 1 -> 2
    Gt_Frame& fb = frames->entries[1];
    fb.name = Gif_CopyString("renamed");
    // Makes left and top a shift from the image's own position: 2 + 1 = 3 across and 1 + 0 = 1
    // down.
    fb.position_is_offset = 1;
    fb.left = 1;
    fb.top = 0;

    Gt_OutputData od = runOptions();
    int huge = 0;
    Gif_Stream* out = merge_frame_interval(frames, 0, -1, &od, 0, &huge);
    Gif_Image* oa = out->images[0];
    Gif_Image* ob = out->images[1];
    QVERIFY(!oa->name);
    QCOMPARE(oa->comment->count, 1);
    QCOMPARE(QByteArray(oa->comment->texts[0]), QByteArray("frame comment"));
    // The flip mirrors the position as well as the pixels. With screen width 5, left 1 and width
    // 2, the new left is 5 - 1 - 2 = 2.
    QCOMPARE((QList<int> { oa->delay, oa->disposal, oa->interlace, oa->left }),
        (QList<int> { 33, 3, 1, 2 }));
    QCOMPARE(pixelsOf(oa), bytes({ 1, 0 }));
    QCOMPARE(QByteArray(ob->name), QByteArray("renamed"));
    QCOMPARE((QList<int> { ob->left, ob->top }), (QList<int> { 3, 1 }));
    Gif_DeleteStream(out);
}

void TestFrameset::transparencyRequests_data()
{
    // The kind is stored in haspixel and selects the request: 0 keeps the image's own transparent
    // index, 255 removes it, 1 looks up a colour and 2 takes an index. The image starts with index
    // 1 transparent, so a result of -1 in the failing rows shows that a bad request removes
    // transparency instead of keeping the old index.
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("colorNumberWanted");
    QTest::addColumn<int>("transparent");
    QTest::addColumn<QByteArray>("messages");

    QTest::newRow("keep") << 0 << 0 << 0 << 1 << QByteArray();
    QTest::newRow("none") << 255 << 0 << 0 << -1 << QByteArray();
    QTest::newRow("by index") << 2 << 2 << 0 << 2 << QByteArray();
    // The table has 3 colours, so index 2 is the last valid one and 3 the first beyond it.
    QTest::newRow("index out of range")
        << 2 << 3 << 0 << -1 << QByteArray("sorbex: transparent color out of range\n");
    QTest::newRow("by colour") << 1 << 0 << 0 << 0 << QByteArray();
    QTest::newRow("colour not in colormap")
        << 1 << 0 << 7 << -1 << QByteArray("in.gif: transparent color not in colormap\n");
}

void TestFrameset::transparencyRequests()
{
    QFETCH(int, kind);
    QFETCH(int, index);
    QFETCH(int, colorNumberWanted);
    QFETCH(int, transparent);
    QFETCH(QByteArray, messages);

    Gif_Image* a = makeImage(0, 0, 3, 1, bytes({ 0, 1, 2 }), 1);
    Gif_Stream* stream = makeStream(3, 1, makeColormap(3), { a });
    addFrames(stream);
    // The whole colour is assigned first, because this assignment also overwrites haspixel and
    // pixel, which the next two lines set.
    frames->entries[0].transparent = colorNumber(colorNumberWanted);
    frames->entries[0].transparent.haspixel = uint8_t(kind);
    frames->entries[0].transparent.pixel = uint32_t(index);

    MessageCapture capture;
    Gt_OutputData od = runOptions();
    int huge = 0;
    Gif_Stream* out = merge_frame_interval(frames, 0, -1, &od, 0, &huge);
    QCOMPARE(int(out->images[0]->transparent), transparent);
    QCOMPARE(capture.text(), messages);
    QCOMPARE(error_count, messages.isEmpty() ? 0 : 1);
    Gif_DeleteStream(out);
}

void TestFrameset::copiesExtensionsBeforeTheirImage()
{
    Gif_Stream* stream = makeStream(1, 1, makeColormap(1),
        { makeImage(0, 0, 1, 1, bytes({ 0 })), makeImage(0, 0, 1, 1, bytes({ 0 })) });
    Gif_Extension* raw = Gif_NewExtension(0xF9 - 1, nullptr);
    // Allocated with malloc to match the free given as free_data, since the extension owns this
    // buffer.
    raw->data = static_cast<uint8_t*>(malloc(3));
    memcpy(raw->data, "abc", 3);
    raw->length = 3;
    raw->free_data = free;
    // Position 1 places it before the second image.
    Gif_AddExtension(stream, raw, 1);
    addFrames(stream);
    frames->entries[0].use = 0; // the image the extension stood before is output first
    Gif_Extension* own = Gif_NewExtension(255, "OWNAPP01");
    frames->entries[1].extensions = own;

    Gt_OutputData od = runOptions();
    int huge = 0;
    Gif_Stream* out = merge_frame_interval(frames, 0, -1, &od, 0, &huge);
    QCOMPARE(out->nimages, 1);
    Gif_Extension* e = out->extensions;
    QVERIFY(e && e->next && !e->next->next);
    QCOMPARE(e->kind, 0xF9 - 1);
    // The first image is left out, so the second becomes output image 0 and the extension's
    // position moves from 1 to 0 with it.
    QCOMPARE(e->position, 0);
    QCOMPARE(QByteArray(reinterpret_cast<char*>(e->data), int(e->length)), QByteArray("abc"));
    // The stream's extension is copied, because the input still owns the original. The frame's own
    // extension is handed over instead: the output holds the same pointer and the frame's is set
    // to null.
    QVERIFY(e->data != raw->data);
    QCOMPARE(e->next, own);
    QCOMPARE(own->position, 0);
    QVERIFY(!frames->entries[1].extensions);

    // Clearing the set frees the input and its extension first. Deleting the output afterwards
    // must then free only the copy and the extension it took over.
    clear_frameset(frames, 0);
    Gif_DeleteStream(out);
}

void TestFrameset::sharedCropBecomesTheScreen()
{
    Gif_Image* a = makeImage(0, 0, 4, 4, QByteArray(16, '\1'));
    Gif_Image* b = makeImage(2, 2, 2, 2, bytes({ 0, 1, 0, 1 }));
    Gif_Stream* stream = makeStream(4, 4, makeColormap(2), { a, b });
    addFrames(stream);
    Gt_Crop crop {};
    crop.spec_x = 1;
    crop.spec_y = 1;
    crop.spec_w = 0; // to the right edge of the screens
    crop.spec_h = -1; // one short of the bottom edge
    // Both frames point to one crop, and the merge writes the resolved rectangle and status back
    // into it. It lives on the stack, so it must outlast the merge.
    frames->entries[0].crop = frames->entries[1].crop = &crop;

    Gt_OutputData od = runOptions();
    od.optimizing = 3;
    int huge = 0;
    Gif_Stream* out = merge_frame_interval(frames, 0, -1, &od, 0, &huge);
    QCOMPARE(crop.status, 1);
    // On the 4 x 4 screen a width of 0 gives 4 - 1 = 3, and a height of -1 gives 4 - 1 - 1 = 2.
    QCOMPARE((QList<int> { crop.x, crop.y, crop.w, crop.h }), (QList<int> { 1, 1, 3, 2 }));
    QCOMPARE((QList<int> { out->screen_width, out->screen_height }), (QList<int> { 3, 2 }));
    Gif_Image* oa = out->images[0];
    Gif_Image* ob = out->images[1];
    QCOMPARE(
        (QList<int> { oa->left, oa->top, oa->width, oa->height }), (QList<int> { 0, 0, 3, 2 }));
    // The crop covers columns 1 to 3 and rows 1 to 2. Of this image at (2, 2) only its top row is
    // inside, and its position is now counted from the crop's corner.
    QCOMPARE(
        (QList<int> { ob->left, ob->top, ob->width, ob->height }), (QList<int> { 1, 1, 2, 1 }));
    QCOMPARE(pixelsOf(ob), bytes({ 0, 1 }));
    QVERIFY(!ob->compressed); // crops never reuse stale compressed bytes
    Gif_DeleteStream(out);
}

void TestFrameset::totalCropPassesItsDelayOn()
{
    Gif_Image* a = makeImage(0, 0, 2, 2, bytes({ 1, 1, 1, 1 }));
    a->delay = 10;
    Gif_Image* gone = makeImage(0, 0, 1, 1, bytes({ 0 }));
    gone->delay = 25;
    gone->comment = Gif_NewComment();
    Gif_AddComment(gone->comment, "moved", -1);
    Gif_Image* c = makeImage(1, 1, 1, 1, bytes({ 1 }));
    c->delay = 5;
    Gif_Stream* stream = makeStream(2, 2, makeColormap(2), { a, gone, c });
    addFrames(stream);
    // Width and height stay 0 and so reach the screen's edges, which leaves the single pixel at
    // (1, 1). The middle image covers only (0, 0), so nothing of it remains.
    Gt_Crop crop {};
    crop.spec_x = 1;
    crop.spec_y = 1;
    frames->entries[0].crop = frames->entries[1].crop = frames->entries[2].crop = &crop;

    Gt_OutputData od = runOptions();
    int huge = 0;
    Gif_Stream* out = merge_frame_interval(frames, 0, -1, &od, 0, &huge);
    QCOMPARE(out->nimages, 2);
    QVERIFY(frames->entries[1].total_crop);
    // The dropped frame's 25 is added to the 10 of the frame before it, so the animation keeps its
    // total length of 40.
    QCOMPARE(int(out->images[0]->delay), 35);
    // The comment goes the other way, to the next frame that is output.
    QCOMPARE(QByteArray(out->images[1]->comment->texts[0]), QByteArray("moved"));
    QCOMPARE(int(out->images[1]->delay), 5);
    Gif_DeleteStream(out);
}

void TestFrameset::cropThatDoesNotFitIsIgnored()
{
    Gif_Stream* stream
        = makeStream(2, 2, makeColormap(2), { makeImage(0, 0, 2, 2, bytes({ 0, 1, 1, 0 })) });
    addFrames(stream);
    Gt_Crop crop {};
    crop.spec_x = 1;
    // 1 + 5 = 6 is beyond the screen width of 2. The crop gets status 2 and the image passes
    // through whole.
    crop.spec_w = 5;
    frames->entries[0].crop = &crop;

    MessageCapture capture;
    Gt_OutputData od = runOptions();
    int huge = 0;
    Gif_Stream* out = merge_frame_interval(frames, 0, -1, &od, 0, &huge);
    QCOMPARE(crop.status, 2);
    QCOMPARE(capture.text(), QByteArray("sorbex: cropping dimensions don't fit image\n"));
    QCOMPARE(pixelsOf(out->images[0]), bytes({ 0, 1, 1, 0 }));
    Gif_DeleteStream(out);
}

void TestFrameset::transparentEdgesAreCroppedAway()
{
    // Transparent index 0 everywhere but a 2 x 2 block at (1, 1) of the first frame and one
    // pixel at (2, 3) of the second.
    Gif_Image* a
        = makeImage(0, 0, 4, 4, bytes({ 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0 }), 0);
    Gif_Image* b
        = makeImage(0, 0, 4, 4, bytes({ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0 }), 0);
    Gif_Stream* stream = makeStream(4, 4, makeColormap(2), { a, b });
    addFrames(stream);
    Gt_Crop crop {};
    crop.crop_transparency = 1;
    frames->entries[0].crop = frames->entries[1].crop = &crop;

    Gt_OutputData od = runOptions();
    int huge = 0;
    Gif_Stream* out = merge_frame_interval(frames, 0, -1, &od, 0, &huge);
    // The visible pixels of both frames together span columns 1 to 2 and rows 1 to 3. Trimming
    // each frame alone would give them different rectangles and shift them against each other.
    QCOMPARE((QList<int> { crop.x, crop.y, crop.w, crop.h }), (QList<int> { 1, 1, 2, 3 }));
    QCOMPARE((QList<int> { out->screen_width, out->screen_height }), (QList<int> { 2, 3 }));
    QCOMPARE(pixelsOf(out->images[0]), bytes({ 1, 1, 1, 1, 0, 0 }));
    QCOMPARE(pixelsOf(out->images[1]), bytes({ 0, 0, 0, 0, 0, 1 }));
    // The second frame keeps the whole shared rectangle. Cut down to its one visible pixel, it
    // would start at column 1.
    QCOMPARE(int(out->images[1]->left), 0);
    Gif_DeleteStream(out);
}

void TestFrameset::rotatesWithinInputScreen()
{
    Gif_Image* a = makeImage(0, 0, 3, 2, bytes({ 0, 1, 1, 1, 0, 0 }));
    Gif_Stream* stream = makeStream(3, 2, makeColormap(2), { a });
    Gif_FullCompressImage(stream, a, nullptr); // must not be reused for a turned image
    addFrames(stream);
    frames->entries[0].rotation = 1;

    Gt_OutputData od = runOptions();
    od.colormap_size = 2;
    int huge = 0;
    Gif_Stream* out = merge_frame_interval(frames, 0, -1, &od, 0, &huge);
    QCOMPARE((QList<int> { out->screen_width, out->screen_height }), (QList<int> { 2, 3 }));
    // A quarter turn clockwise: the left column read upwards, 1 then 0, becomes the top row, and
    // the other two columns follow as 0, 1 and 0, 1.
    QCOMPARE(pixelsOf(out->images[0]), bytes({ 1, 0, 0, 1, 0, 1 }));
    QVERIFY(!out->images[0]->compressed);
    Gif_DeleteStream(out);
}

void TestFrameset::hugeInputsAreKeptCompressed_data()
{
    QTest::addColumn<int>("frameCount");
    QTest::addColumn<bool>("huge");
    // A 300 x 300 frame counts 90000 / 1024 + 1 = 88 units; the limit is 204800.
    QTest::newRow("2327 frames stay below") << 2327 << false;
    // 2327 x 88 = 204776 is just under the limit and 2328 x 88 = 204864 just over it, so one frame
    // decides.
    QTest::newRow("2328 frames are huge") << 2328 << true;
}

void TestFrameset::hugeInputsAreKeptCompressed()
{
    QFETCH(int, frameCount);
    QFETCH(bool, huge);

    // Every frame shows the same decoded image, so the input is decoded once.
    QByteArray pixels(300 * 300, '\0');
    for (int i = 0; i < pixels.size(); i += 7)
        pixels[i] = 1;
    Gif_Image* image = makeImage(0, 0, 300, 300, pixels);
    Gif_Stream* stream = makeStream(300, 300, makeColormap(2), { image });
    // The frames all refer to one image, so memory on the input side does not grow with the count.
    for (int i = 0; i < frameCount; ++i)
        add_frame(frames, -1, stream, image);

    MessageCapture capture;
    Gt_OutputData od = runOptions();
    int isHuge = -1;
    Gif_Stream* out = merge_frame_interval(frames, 0, -1, &od, 0, &isHuge);
    QCOMPARE(isHuge, int(huge));
    QCOMPARE(out->nimages, frameCount);
    Gif_Image* last = out->images[frameCount - 1];
    if (huge) {
        QCOMPARE(capture.text(),
            QByteArray("sorbex: warning: huge GIF, conserving memory (processing may take a "
                       "while)\n"));
        QVERIFY(last->compressed && !last->rows);
        // In this mode the output has no rows, so the image must be decoded before pixelsOf can
        // compare it.
        QCOMPARE(Gif_FullUncompressImage(last, nullptr, nullptr), 1);
    } else {
        QCOMPARE(capture.text(), QByteArray());
        QVERIFY(last->rows && !last->compressed);
    }
    QCOMPARE(pixelsOf(last), pixels);
    QCOMPARE(error_count, 0);
    Gif_DeleteStream(out);
}

void TestFrameset::abortInsideMergeFreesEverything()
{
    StreamDeaths deaths;
    Gif_Stream* good = makeStream(1, 1, makeColormap(1), { makeImage(0, 0, 1, 1, bytes({ 0 })) });
    // With neither a global nor a local colour table, this stream cannot be merged and sets off
    // the fatal error.
    Gif_Stream* bad = makeStream(1, 1, nullptr, { makeImage(0, 0, 1, 1, bytes({ 0 })) });
    addFrames(good);
    addFrames(bad);
    // Puts the failing frame in the middle: one image has been merged by then and one frame still
    // waits. It also gives the good stream two references, yet it may be destroyed only once.
    addFrames(good);

    MessageCapture capture;
    // The fatal error comes back as the return value 1. The lambda itself would return 0, so the
    // two outcomes cannot be confused.
    int result = run_engine_entry([] {
        Gt_OutputData od = runOptions();
        int huge = 0;
        merge_frame_interval(frames, 0, -1, &od, 0, &huge);
        return 0;
    });
    QCOMPARE(result, 1);
    QCOMPARE(capture.text(),
        QByteArray("sorbex: fatal error: no global or local colormap for source image\n"));
    // The half-built output and both inputs are gone; nothing is left in the frame set.
    QCOMPARE(deaths.count, 3);
    QVERIFY(!frames);
    QVERIFY(!merger);
}

void TestFrameset::abortWhileCopyingAnExtensionLeaksNothing()
{
#ifndef ENGINETEST_ASAN
    QSKIP("needs the sanitizer's allocator to refuse a huge allocation");
#else
    // The extension claims far more data than it holds; copying it must fail before it reads.
    Gif_Stream* stream = makeStream(1, 1, makeColormap(1), { makeImage(0, 0, 1, 1, bytes({ 0 })) });
    Gif_Extension* raw = Gif_NewExtension(0xFE, nullptr);
    raw->data = static_cast<uint8_t*>(malloc(3));
    // This is 4294967280 in decimal, the size named in the message below, which shows that the
    // copy's allocation was the one refused.
    raw->length = 0xFFFFFFF0u;
    raw->free_data = free;
    Gif_AddExtension(stream, raw, 0);
    addFrames(stream);

    StreamDeaths deaths;
    MessageCapture capture;
    int result = run_engine_entry([] {
        Gt_OutputData od = runOptions();
        int huge = 0;
        merge_frame_interval(frames, 0, -1, &od, 0, &huge);
        return 0;
    });
    QCOMPARE(result, 1);
    // Only the start is compared, because the text goes on with the place of the failed
    // allocation.
    QVERIFY(capture.text().startsWith("Out of memory! (wanted 4294967280 at "));
    // The output and the input are gone; the leak checker sees whether the copy went with them.
    QCOMPARE(deaths.count, 2);
#endif
}

// Runs the tests without creating an application object.
QTEST_APPLESS_MAIN(TestFrameset)
#include "tst_frameset.moc"
