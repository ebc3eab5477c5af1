// The engine's messages as a user reads them on standard error (prefixes, headers, indents,
// suppression, long messages, counting), progress lines, the error-number text, and how a fatal
// error or an allocation failure ends an engine run without ending the process.

#include "enginetest.h"
#include "sorbex.h"

#include <QByteArray>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

// The allocation-failure test asks for far more memory than exists; the sanitizer's allocator
// must answer with null, as the C library does, instead of stopping the test.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

// The exit test forks: the child sees the test runner's other threads vanish, and the leak
// checker then counts the thread data glib keeps for them as lost.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

using namespace enginetest;

namespace {

// Level 2 is an error, 1 a warning, and any other value a context line. The text goes through
// "%s", so a percent sign in a table row would be printed and not read as a conversion.
void say(int level, int context, const char* message)
{
    if (level == 2)
        error(context, "%s", message);
    else if (level == 1)
        warning(context, "%s", message);
    else
        warncontext(context, "%s", message);
}

}

// The engine takes its settings from process-wide variables such as mode, input_name and
// no_warnings, so a test assigns the ones it depends on before it issues a message. Results are
// read back from a MessageCapture and from error_count.
class TestSupport : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and before each data row. Without it the last
    // row of formatsOneMessage would leave no_warnings set and silence the warnings that the next
    // test expects, and error_count could not be compared with absolute numbers.
    void init()
    {
        reset_engine_state();
        no_warnings = 0;
        verbosing = 0;
    }

    void formatsOneMessage_data();
    void formatsOneMessage();
    void indentsContextLinesUnderBatchHeader();
    void newFileForgetsRememberedContext();
    void quietWarningLeavesTheHeaderToTheNextError();
    void printsOverLongFormatsWhole();
    void printsPercentInFileNameLiterally();
    void wrapsProgressLinesAndEndsThemBeforeMessages();
    void describesErrorNumbers();
    void fatalErrorUnwindsToEngineEntry();
    void allocationFailureUnwindsToEngineEntry();
    void entryResetsProcessWideState();
    void fatalErrorOutsideEntryExitsWithStatusOne();
};

// Each row gives the engine state, one message, the exact bytes expected and the resulting error
// count. A null QByteArray in a name column stands for a null pointer, which differs from an empty
// name.
void TestSupport::formatsOneMessage_data()
{
    QTest::addColumn<int>("runMode");
    QTest::addColumn<QByteArray>("inputName");
    QTest::addColumn<QByteArray>("outputName");
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("context");
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("counted");

    const QByteArray huge = "huge GIF, conserving memory (processing may take a while)";
    QTest::newRow("merge warning") << 1 << QByteArray("in.gif") << QByteArray() << 1 << 1 << false
                                   << huge << "sorbex: warning: " + huge + "\n"
                                   << 0;
    // The file name here is part of the message itself; context 0 adds only the program prefix.
    // Errors carry no word of their own, unlike "warning:", and they are the only level that
    // counts.
    QTest::newRow("merge error without context")
        << 1 << QByteArray("in.gif") << QByteArray() << 2 << 0 << false
        << QByteArray("in.gif: empty file") << QByteArray("sorbex: in.gif: empty file\n") << 1;
    QTest::newRow("merge context line after warning")
        << 1 << QByteArray("in.gif") << QByteArray() << 0 << 1 << false << QByteArray("(more)")
        << QByteArray("sorbex: (more)\n") << 0;
    // Context 2 puts the file name in place of the "sorbex: " prefix, so the line starts with
    // "in.gif: ".
    QTest::newRow("context 2 names the input")
        << 1 << QByteArray("in.gif") << QByteArray() << 2 << 2 << false
        << QByteArray("background color not in colormap")
        << QByteArray("in.gif: background color not in colormap\n") << 1;
    QTest::newRow("context 2 names standard input")
        << 1 << QByteArray() << QByteArray() << 2 << 2 << false << QByteArray("x")
        << QByteArray("<stdin>: x\n") << 1;
    // In mode 3 the same context 2 takes the current output name, even though an input name is set
    // as well.
    QTest::newRow("explode names the output")
        << 3 << QByteArray("in.gif") << QByteArray("out.gif.000") << 2 << 2 << false
        << QByteArray("x") << QByteArray("out.gif.000: x\n") << 1;
    // In mode 2 a message with context 1 is preceded by a header line naming the input. The
    // message is then indented by three spaces and loses the program prefix, since the header
    // already has it.
    QTest::newRow("batch header") << 2 << QByteArray("a.gif") << QByteArray() << 1 << 1 << false
                                  << QByteArray("w")
                                  << QByteArray(
                                         "sorbex: While processing 'a.gif':\n   warning: w\n")
                                  << 0;
    QTest::newRow("batch without context has no header")
        << 2 << QByteArray("a.gif") << QByteArray() << 2 << 0 << false << QByteArray("e")
        << QByteArray("sorbex: e\n") << 1;
    QTest::newRow("quiet warning")
        << 1 << QByteArray("in.gif") << QByteArray() << 1 << 1 << true << huge << QByteArray() << 0;
    QTest::newRow("quiet context line") << 1 << QByteArray("in.gif") << QByteArray() << 0 << 1
                                        << true << QByteArray("(x)") << QByteArray() << 0;
    // The header must go together with the warning, or a quiet run would print a heading with
    // nothing under it.
    QTest::newRow("quiet batch warning prints no header")
        << 2 << QByteArray("a.gif") << QByteArray() << 1 << 1 << true << QByteArray("w")
        << QByteArray() << 0;
    QTest::newRow("quiet still prints errors")
        << 1 << QByteArray("in.gif") << QByteArray() << 2 << 1 << true << QByteArray("e")
        << QByteArray("sorbex: e\n") << 1;
}

void TestSupport::formatsOneMessage()
{
    QFETCH(int, runMode);
    QFETCH(QByteArray, inputName);
    QFETCH(QByteArray, outputName);
    QFETCH(int, level);
    QFETCH(int, context);
    QFETCH(bool, quiet);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, expected);
    QFETCH(int, counted);

    mode = runMode;
    // The engine variables borrow the bytes of these local arrays, which stay alive through the
    // call to say below.
    input_name = inputName.isNull() ? nullptr : inputName.constData();
    active_output_data.current_output_name = outputName.isNull() ? nullptr : outputName.constData();
    no_warnings = quiet;
    MessageCapture capture;
    say(level, context, message.constData());
    QCOMPARE(capture.text(), expected);
    QCOMPARE(error_count, counted);
}

// The first warning prints the header, and the context lines after it follow its indent whether
// their context is 1 or 0. The error concerns the same file, so it gets no second header and
// returns to the plain prefix; the context line after it then follows that plain form.
void TestSupport::indentsContextLinesUnderBatchHeader()
{
    mode = BATCHING;
    input_name = "a.gif";
    MessageCapture capture;
    warning(1, "so many colors that local colormaps were required");
    warncontext(1, "(You may want to try '--colors 256'.)");
    warncontext(0, "(and more)");
    error(1, "cropping dimensions don't fit image");
    warncontext(1, "(after an error, no header)");
    QCOMPARE(capture.text(),
        QByteArray("sorbex: While processing 'a.gif':\n"
                   "   warning: so many colors that local colormaps were required\n"
                   "   (You may want to try '--colors 256'.)\n"
                   "   (and more)\n"
                   "sorbex: cropping dimensions don't fit image\n"
                   "sorbex: (after an error, no header)\n"));
    QCOMPARE(error_count, 1);
}

// A header appears only when the input differs from the one last announced: "two" still belongs to
// a.gif and gets the plain prefix, while "three" comes after the change to b.gif and gets a new
// header.
void TestSupport::newFileForgetsRememberedContext()
{
    mode = BATCHING;
    MessageCapture capture;
    input_name = "a.gif";
    warning(1, "one");
    warning(1, "two");
    input_name = "b.gif";
    warning(1, "three");
    QCOMPARE(capture.text(),
        QByteArray("sorbex: While processing 'a.gif':\n   warning: one\n"
                   "sorbex: warning: two\n"
                   "sorbex: While processing 'b.gif':\n   warning: three\n"));
}

// A suppressed warning must not mark a.gif as announced. If it did, the error would come out as
// "sorbex: shown" and a batch user could not tell which file it is about.
void TestSupport::quietWarningLeavesTheHeaderToTheNextError()
{
    mode = BATCHING;
    input_name = "a.gif";
    no_warnings = 1;
    MessageCapture capture;
    warning(1, "hidden");
    warncontext(1, "(hidden too)");
    error(1, "shown");
    QCOMPARE(capture.text(), QByteArray("sorbex: While processing 'a.gif':\n   shown\n"));
    QCOMPARE(error_count, 1);
}

void TestSupport::printsOverLongFormatsWhole()
{
    mode = MERGING;
    const QByteArray body(1500, 'y');
    // The length sits in the format string itself, not in an argument, and the trailing %d shows
    // that arguments are still substituted after 1500 literal characters.
    const QByteArray format = body + " %d";
    MessageCapture capture;
    error(0, format.constData(), 42);
    QCOMPARE(capture.text(), "sorbex: " + body + " 42\n");

    // Just below the limit the ordinary path is taken; the text must be the same shape.
    const QByteArray shorter(1000, 'z');
    warning(0, "%s", shorter.constData());
    QVERIFY(capture.text().endsWith("sorbex: warning: " + shorter + "\n"));
    QCOMPARE(error_count, 1);
}

// Context 2 makes the input name the prefix of the line. Were that name treated as part of the
// format, its %s would take the argument meant for the message and its %n would be a conversion
// that writes to memory.
void TestSupport::printsPercentInFileNameLiterally()
{
    mode = MERGING;
    input_name = "100%s%n.gif";
    MessageCapture capture;
    error(2, "%s color not in colormap", "background");
    QCOMPARE(capture.text(), QByteArray("100%s%n.gif: background color not in colormap\n"));
}

// Opening a second item on the same line puts a space before it, and verbose_endline finishes the
// line. The warning arrives while "[abcdefgh" is still open, so it has to end that line first; the
// later verbose_endline then adds nothing.
void TestSupport::wrapsProgressLinesAndEndsThemBeforeMessages()
{
    mode = MERGING;
    verbosing = 1;
    MessageCapture capture;
    verbose_open('<', "in.gif");
    verbose_close('>');
    verbose_open('[', "out.gif");
    verbose_close(']');
    verbose_endline();
    const QByteArray longName(70, 'n');
    verbose_open('<', longName.constData()); // column 71
    verbose_open('[', "abcdefgh"); // 71 + 8 + 3 reaches 80: new line
    warning(0, "w");
    verbose_endline(); // nothing pending any more
    QCOMPARE(
        capture.text(), "<in.gif> [out.gif]\n<" + longName + "\n[abcdefgh\nsorbex: warning: w\n");

    verbosing = 0;
    verbose_open('<', "quiet.gif");
    verbose_close('>');
    verbose_endline();
    QVERIFY(!capture.text().contains("quiet"));
}

// A valid number gives the C library's text, while numbers outside its range, on either side, give
// one fixed text.
void TestSupport::describesErrorNumbers()
{
    QCOMPARE(QByteArray(sorbex::strerror(ENOENT)), QByteArray(::strerror(ENOENT)));
    QCOMPARE(QByteArray(sorbex::strerror(-1)), QByteArray("bad error number"));
    QCOMPARE(QByteArray(sorbex::strerror(100000)), QByteArray("bad error number"));
}

// The flag stays false only if fatal_error never returns to its caller. The result 1 therefore
// comes from run_engine_entry, not from the lambda, and the depth must be back at 0 although the
// entry was left early.
void TestSupport::fatalErrorUnwindsToEngineEntry()
{
    mode = MERGING;
    MessageCapture capture;
    bool after = false;
    int result = run_engine_entry([&] {
        fatal_error("can't happen");
        after = true;
        return 0;
    });
    QCOMPARE(result, 1);
    QVERIFY(!after);
    QCOMPARE(capture.text(), QByteArray("sorbex: fatal error: can't happen\n"));
    QCOMPARE(engine_entry_depth, 0);

    // A clean run returns its own result and leaves the count alone.
    QCOMPARE(run_engine_entry([] { return 0; }), 0);
    // Returning error_count as the result shows the count as seen inside a run that follows a
    // failed one.
    QCOMPARE(run_engine_entry([] { return error_count; }), 0);
}

void TestSupport::allocationFailureUnwindsToEngineEntry()
{
    MessageCapture capture;
    const size_t impossible = size_t(1) << 62;
    int result = run_engine_entry([&] {
        // File and line are passed as fixed values so that the expected text does not change when
        // this test is edited.
        void* p = fail_die_malloc(impossible, "merge.cpp", 77);
        free(p);
        return 0;
    });
    QCOMPARE(result, 1);
    QCOMPARE(capture.text(),
        QByteArray("Out of memory! (wanted ") + QByteArray::number(quint64(impossible))
            + " at merge.cpp:77)\n");

    void* small = fail_die_realloc(nullptr, 16, __FILE__, __LINE__);
    QVERIFY(small);
    result = run_engine_entry([&] {
        // When the reallocation fails, control leaves before the assignment below, so small still
        // points to the 16-byte block and the test still owns it.
        void* p = fail_die_realloc(small, impossible, "support.cpp", 5);
        small = p;
        return 0;
    });
    QCOMPARE(result, 1);
    free(small); // realloc failure leaves the old block in place
    QVERIFY(capture.text().endsWith("Out of memory! (wanted "
        + QByteArray::number(quint64(impossible)) + " at support.cpp:5)\n"));
}

// The lambda leaves something behind in several places, including allocated objects, and then ends
// by a fatal error. The entry has to clear all of it on that path too, along with the mode and
// input name set before the call.
void TestSupport::entryResetsProcessWideState()
{
    mode = BATCHING;
    input_name = "a.gif";
    MessageCapture capture;
    int result = run_engine_entry([] {
        frames = new_frameset(4);
        def_frame.delay = 7;
        def_frame.name = Gif_CopyString("leftover");
        active_output_data.fixed_colormap = Gif_NewFullColormap(2, 2);
        error(0, "first");
        // This uses up the header for a.gif, which is what makes the last check of the test
        // meaningful.
        warning(1, "inside a.gif");
        fatal_error("stop");
        return 0;
    });
    QCOMPARE(result, 1);
    QCOMPARE(error_count, 0);
    QVERIFY(!frames);
    QCOMPARE(def_frame.delay, -1);
    QVERIFY(!def_frame.name);
    QVERIFY(!active_output_data.fixed_colormap);
    QVERIFY(!input_name);
    QCOMPARE(mode, int(BLANK_MODE));

    // The remembered file and header state are gone: a.gif gets its header again.
    mode = BATCHING;
    input_name = "a.gif";
    warning(1, "again");
    QVERIFY(capture.text().endsWith("sorbex: While processing 'a.gif':\n   warning: again\n"));
}

// Without an enclosing entry a fatal error ends the process, so it is raised in a forked child and
// the parent examines the exit status.
void TestSupport::fatalErrorOutsideEntryExitsWithStatusOne()
{
    pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // Keeps the expected fatal message out of the test output.
        message_file = fopen("/dev/null", "w");
        fatal_error("can't happen");
        // Reached only if fatal_error returns. Status 99 then fails the comparison with 1, and
        // _exit stops the child from carrying on as a second test runner.
        _exit(99);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    // The exit status is meaningful only after a normal exit, so death by a signal has to be ruled
    // out first.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 1);
}

QTEST_APPLESS_MAIN(TestSupport)
#include "tst_support.moc"
