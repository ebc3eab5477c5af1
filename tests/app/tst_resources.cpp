/*
 * Checks the images and translation tables built into the program through their ":/" paths, with
 * no window opened. Two of the tests are table driven: a data slot lists the rows, and the slot of
 * the same name loads one image or looks up one text for each row. The last test runs lupdate over
 * the source folders, reads the .ts file it writes back through ReadTs, and looks up each
 * extracted text in both tables. The tests share no state, so they can run in any order.
 */
#include "app/translation.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLibraryInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>
#include <QXmlStreamReader>

// What is compiled into the program: the button images at their sizes and the two translation
// tables, checked against the texts the code actually passes through tr.
class TestResources : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs slots by name: the one ending in _data fills the rows, and its partner then
    // runs once per row. Renaming one without the other breaks the pair.
    void imagesAreCompiledIn_data();
    void imagesAreCompiledIn();
    void tablesTranslate_data();
    void tablesTranslate();
    // Despite the name, the Chinese table is checked here too, with one text exempted.
    void everyTrTextHasEnglish();
};

namespace {

// One text as lupdate extracted it. The three fields are the three arguments of
// QTranslator::translate, so together they identify an entry; the same source may occur in several
// contexts.
struct Message {
    QString strContext;
    QString strSource;
    // The disambiguation given to tr as its second argument; empty when the message has none.
    QString strComment;
};

// The (context, source) pairs of a .ts file.
QList<Message> ReadTs(const QString& strPath)
{
    // Stays empty when the file cannot be opened. No error is reported, so the caller has to treat
    // an empty list as a failure.
    QList<Message> messages;
    QFile file(strPath);
    if (!file.open(QIODevice::ReadOnly))
        return messages;
    QXmlStreamReader xml(&file);
    QString strContext;
    Message current;
    // atEnd is also true after a parse error, so a malformed file gives the messages completed up
    // to that point.
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) {
            // A message is stored at its end tag, when its source and comment have been read. The
            // end tags of name, source and comment do not show up here, because readElementText
            // has already moved the reader onto them.
            if (xml.isEndElement() && xml.name() == QLatin1String("message"))
                messages.append(current);
            continue;
        }
        // A context names itself before its messages, so strContext holds for each message until
        // the next name. Starting a message replaces the whole of current; otherwise a message
        // without a comment would inherit the one before it.
        if (xml.name() == QLatin1String("name"))
            strContext = xml.readElementText();
        else if (xml.name() == QLatin1String("message"))
            current = Message { strContext, QString(), QString() };
        else if (xml.name() == QLatin1String("source"))
            current.strSource = xml.readElementText();
        else if (xml.name() == QLatin1String("comment"))
            current.strComment = xml.readElementText();
    }
    return messages;
}

} // namespace

void TestResources::imagesAreCompiledIn_data()
{
    QTest::addColumn<QString>("strPath");
    QTest::addColumn<QSize>("size");
    const QSize button(24, 20);
    // The name serves as row label and as file name: "ding" becomes ":/btn/image/ding.png".
    // Resource paths are case sensitive, so the capital in "Cancel" matters.
    for (const char* name : { "setting", "setting_mouseon", "ding", "ding_cancel", "max", "Cancel",
             "Cancel_mouseon", "minus", "minus_mouseon" })
        QTest::newRow(name) << QStringLiteral(":/btn/image/%1.png").arg(QLatin1String(name))
                            << button;
    // From here on the images have sizes of their own, so each row spells out path and size.
    QTest::newRow("about") << QStringLiteral(":/btn/image/about.png") << QSize(48, 48);
    QTest::newRow("sticker_delete")
        << QStringLiteral(":/btn/image/sticker_delete.png") << QSize(36, 36);
    QTest::newRow("sticker_edit") << QStringLiteral(":/btn/image/sticker_edit.png")
                                  << QSize(36, 36);
    QTest::newRow("btn_mouseon") << QStringLiteral(":/btn/image/btn_mouseon.png") << QSize(65, 29);
}

void TestResources::imagesAreCompiledIn()
{
    QFETCH(QString, strPath);
    QFETCH(QSize, size);
    const QImage img(strPath);
    // A missing resource and an undecodable one both give a null image. Checking this first makes
    // the failure name the path instead of reporting a size mismatch.
    QVERIFY2(!img.isNull(), qPrintable(strPath));
    QCOMPARE(img.size(), size);
    // Drawn on a see-through ground: the corner pixel of an icon without a background is clear.
    QVERIFY(img.hasAlphaChannel());
}

void TestResources::tablesTranslate_data()
{
    QTest::addColumn<QString>("strTable");
    QTest::addColumn<QString>("strContext");
    QTest::addColumn<QString>("strSource");
    QTest::addColumn<QString>("strExpected");
    const QString en = QStringLiteral(":/qm/en.qm");
    const QString cn = QStringLiteral(":/qm/cn.qm");
    QTest::newRow("en notice title") << en << "MainDialog"
                                     << "Notice"
                                     << "Attention";
    QTest::newRow("en notice text") << en << "MainDialog"
                                    << "App is encoding...\nPlease wait."
                                    << "App is encoding...Please wait.";
    // Lookups are made per context: this text is in the table under QWidget and, in the next row,
    // under MainDialog. Losing either entry would leave the other row passing.
    QTest::newRow("en start button") << en << "QWidget"
                                     << "开始"
                                     << "Start";
    QTest::newRow("en start again") << en << "MainDialog"
                                    << "开始"
                                    << "Start";
    // The comparison is exact, so the blanks around the word are part of the expected text.
    QTest::newRow("en end") << en << "MainDialog"
                            << "结束"
                            << " End ";
    QTest::newRow("en create") << en << "QWidget"
                               << "生成动画"
                               << "Create Gif";
    QTest::newRow("en rate") << en << "MainDialog"
                             << "1 帧/秒"
                             << "1 Frames/sec";
    QTest::newRow("en about title") << en << "AboutDialog"
                                    << "关于"
                                    << "About";
    QTest::newRow("en ok") << en << "QWidget"
                           << "OK"
                           << "OK";
    // The tables carry the texts of every window, misspellings included, also of windows whose
    // code reads them from the table later.
    QTest::newRow("en size dialog misspelling") << en << "GifSizeDialog"
                                                << "输出尺寸:"
                                                << "Outplut Size:";
    QTest::newRow("en editor notice title") << en << "GifEditDialog"
                                            << "提醒"
                                            << "Infomation";
    QTest::newRow("en editor scale too small") << en << "GifEditDialog"
                                               << "输出尺寸太小"
                                               << "Outpur size is too small";
    // translate returns the raw entry, so the %1 must still be there for the caller to fill in;
    // the double blank before it counts too.
    QTest::newRow("en editor insert before") << en << "GifEditDialog"
                                             << "在第 %1 帧之前"
                                             << "Before Frame  %1 ";
    QTest::newRow("en interval unit") << en << "GifIntervalDialog"
                                      << " X 0.01 秒"
                                      << " X 0.01 sec";
    QTest::newRow("en caption dialog title") << en << "CaptionSettingDlg"
                                             << "字幕设置"
                                             << "Caption:";
    QTest::newRow("en caption outline width") << en << "CaptionSettingDlg"
                                              << "描边宽度:"
                                              << "Outline's Width:";
    QTest::newRow("en best quality") << en << "PreviewDialog"
                                     << "画质最好但文件最大"
                                     << "Best Quality, but Largest File";
    QTest::newRow("en after compress") << en << "PreviewDialog"
                                       << "; 压缩后:"
                                       << "; After Compress:";
    QTest::newRow("cn editor notice title") << cn << "GifEditDialog"
                                            << "提醒"
                                            << "提醒";
    QTest::newRow("cn compress failed") << cn << "PreviewDialog"
                                        << "压缩失败"
                                        << "压缩失败";
    // Some source texts are English, so the Chinese table needs real translations for them and
    // cannot just repeat each source.
    QTest::newRow("cn notice title") << cn << "MainDialog"
                                     << "Notice"
                                     << "提醒";
    QTest::newRow("cn notice text") << cn << "MainDialog"
                                    << "App is encoding...\nPlease wait."
                                    << "正在生成Gif...\n请稍等。";
    QTest::newRow("cn maps to itself") << cn << "MainDialog"
                                       << "录制频率"
                                       << "录制频率";
    QTest::newRow("cn start button") << cn << "QWidget"
                                     << "开始"
                                     << "开始";
    // No translation at all: tr falls back to the source text "OK".
    QTest::newRow("cn ok untranslated") << cn << "QWidget"
                                        << "OK"
                                        << "";
}

void TestResources::tablesTranslate()
{
    QFETCH(QString, strTable);
    QFETCH(QString, strContext);
    QFETCH(QString, strSource);
    QFETCH(QString, strExpected);
    QTranslator translator;
    QVERIFY(translator.load(strTable));
    // translate returns an empty string when the table has no entry, whereas tr would return the
    // source. That is why the row for the untranslated "OK" expects "": a null and an empty
    // QString compare equal.
    QCOMPARE(
        translator.translate(qPrintable(strContext), strSource.toUtf8().constData()), strExpected);
}

void TestResources::everyTrTextHasEnglish()
{
    // lupdate extracts what the code passes through tr, the same way the tables are maintained.
    const QString strLupdate = QLibraryInfo::path(QLibraryInfo::BinariesPath) + "/lupdate";
    // Without the tool the test fails rather than being skipped, so a setup lacking it cannot pass
    // unnoticed.
    QVERIFY2(QFile::exists(strLupdate), qPrintable(strLupdate + " is missing"));
    QTemporaryDir dir;
    const QString strTs = dir.filePath(QStringLiteral("extracted.ts"));
    QStringList args { QStringLiteral("-silent"), QStringLiteral("-locations"),
        QStringLiteral("none") };
    // The source folders are looked up in the parent of the test data folder. The same folder goes
    // to lupdate as include path, since includes are written from there, as in
    // "app/translation.h".
    const QDir top(QStringLiteral(TAVREL_TEST_DATA "/.."));
    args << QStringLiteral("-I") << top.absolutePath();
    // A folder that does not exist is left out of the arguments; the texts of a new source folder
    // are checked only once it is added to this list.
    for (const char* folder : { "app", "recording", "captions", "editing", "preview" })
        if (top.exists(QLatin1String(folder)))
            args << top.filePath(QLatin1String(folder));
    args << QStringLiteral("-ts") << strTs;
    QProcess lupdate;
    lupdate.start(strLupdate, args);
    // False when lupdate could not be started as well as when it is still running after two
    // minutes.
    QVERIFY(lupdate.waitForFinished(120000));
    QCOMPARE(lupdate.exitCode(), 0);
    const QList<Message> extracted = ReadTs(strTs);
    // With no messages the loop below would run zero times and the test would pass without having
    // checked anything.
    QVERIFY(!extracted.isEmpty());

    QTranslator en;
    QVERIFY(en.load(QStringLiteral(":/qm/en.qm")));
    QTranslator cn;
    QVERIFY(cn.load(QStringLiteral(":/qm/cn.qm")));
    // Gaps are collected instead of failing at the first one, so a single run lists every missing
    // entry, one per line.
    QStringList missing;
    for (const Message& m : extracted) {
        // These byte arrays must live until the end of the iteration, because translate gets bare
        // pointers into them.
        const QByteArray context = m.strContext.toUtf8();
        const QByteArray source = m.strSource.toUtf8();
        const QByteArray comment = m.strComment.toUtf8();
        const char* pComment = comment.isEmpty() ? nullptr : comment.constData();
        if (en.translate(context.constData(), source.constData(), pComment).isEmpty())
            missing << QStringLiteral("en: %1 / %2").arg(m.strContext, m.strSource);
        // The one accepted gap, the same that the row "cn ok untranslated" pins down. It is bound
        // to the context, so an "OK" in another context still needs a Chinese entry.
        const bool bUntranslatedInCn
            = m.strContext == QLatin1String("QWidget") && m.strSource == QLatin1String("OK");
        if (!bUntranslatedInCn
            && cn.translate(context.constData(), source.constData(), pComment).isEmpty())
            missing << QStringLiteral("cn: %1 / %2").arg(m.strContext, m.strSource);
    }
    QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char('\n'))));
}

QTEST_MAIN(TestResources)
#include "tst_resources.moc"
