// Work spread over the cores in runs of consecutive indexes: every index exactly once, each run
// on one thread in increasing order, results consumed in order, and a failure stopping the rest.
#include "recording/cxparallel.h"

#include <QTest>

#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

class TestCxParallel : public QObject {
    Q_OBJECT

private slots:
    void takesRunsOfConsecutiveIndexes_data();
    void takesRunsOfConsecutiveIndexes();
    void failureStopsTheRuns();
};

void TestCxParallel::takesRunsOfConsecutiveIndexes_data()
{
    QTest::addColumn<bool>("bOrdered");
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("nRun");
    for (bool bOrdered : { false, true }) {
        const char* pKind = bOrdered ? "ordered" : "unordered";
        QTest::addRow("%s, runs of 1", pKind) << bOrdered << 37 << 1;
        QTest::addRow("%s, runs of 8, last one short", pKind) << bOrdered << 61 << 8;
        QTest::addRow("%s, one run longer than the work", pKind) << bOrdered << 5 << 16;
        QTest::addRow("%s, no work", pKind) << bOrdered << 0 << 4;
    }
}

void TestCxParallel::takesRunsOfConsecutiveIndexes()
{
    QFETCH(bool, bOrdered);
    QFETCH(int, n);
    QFETCH(int, nRun);
    std::mutex mutex;
    std::vector<int> vecCalls(static_cast<size_t>(n), 0);
    std::map<std::thread::id, std::vector<int>> mapByThread;
    std::vector<int> vecDone;
    const auto fn = [&](int i) {
        std::lock_guard<std::mutex> lock(mutex);
        ++vecCalls[static_cast<size_t>(i)];
        mapByThread[std::this_thread::get_id()].push_back(i);
    };
    if (bOrdered)
        CxParallelForOrdered(
            n, fn, [&](int i) { vecDone.push_back(i); }, nRun);
    else
        CxParallelFor(n, fn, nRun);

    QCOMPARE(vecCalls, std::vector<int>(static_cast<size_t>(n), 1));
    // A thread's indexes: whole runs (from a multiple of nRun to the next, or to n), each in
    // increasing order.
    for (const auto& [id, vec] : mapByThread) {
        for (size_t k = 0; k < vec.size(); ++k) {
            const int i = vec[k];
            if (i % nRun != 0) {
                QVERIFY2(k > 0 && vec[k - 1] == i - 1,
                    qPrintable(QStringLiteral("index %1 not after %2").arg(i).arg(i - 1)));
            }
        }
    }
    if (bOrdered) {
        std::vector<int> vecWant;
        for (int i = 0; i < n; ++i)
            vecWant.push_back(i);
        QCOMPARE(vecDone, vecWant);
    }
}

void TestCxParallel::failureStopsTheRuns()
{
    // The run holding index 20 fails there: 21 to 23 of that run are never called, and the
    // exception reaches the caller.
    for (bool bOrdered : { false, true }) {
        std::mutex mutex;
        std::vector<int> vecCalled;
        const auto fn = [&](int i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                vecCalled.push_back(i);
            }
            if (i == 20)
                throw std::runtime_error("frame 20");
        };
        bool bThrown = false;
        try {
            if (bOrdered)
                CxParallelForOrdered(
                    200, fn, [](int) {}, 4);
            else
                CxParallelFor(200, fn, 4);
        } catch (const std::runtime_error& e) {
            bThrown = QByteArray(e.what()) == "frame 20";
        }
        QVERIFY(bThrown);
        for (int i : vecCalled)
            QVERIFY2(i < 21 || i > 23, qPrintable(QString::number(i)));
    }
}

QTEST_GUILESS_MAIN(TestCxParallel)
#include "tst_cxparallel.moc"
