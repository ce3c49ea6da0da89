// The night's view of the sky, fed readings at set moments of its monotonic
// clock and looked at every half second as the night's tick looks: when an
// unsafe sky is held for the grace delay, when it passes, and what the log
// says of it.
#include "weather/sky_watch.h"

#include <QStringList>
#include <QTest>

#include <map>

using namespace pavlune;

namespace {

// The log lines of the sky's category, in order.
QStringList g_lines;
QtMessageHandler g_previous = nullptr;

void keep_sky_lines(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (context.category && QByteArray(context.category) == "pavlune.sky")
        g_lines << text;
    else
        g_previous(type, context, text);
}

// "10:0:U 40:0:S": at 10 s monitor 0 says unsafe, at 40 s safe. Codes: S
// safe, W warning, U unsafe, L lost (the monitor itself gone), ? unknown.
// Each reading is said again every 5 s until the next of its monitor, as
// monitors do, so that repeats are seen to log nothing.
std::multimap<qint64, std::pair<int, sky_reading>> readings_of(const QString &script, qint64 end_ms)
{
    std::multimap<qint64, std::pair<int, sky_reading>> at;
    std::map<int, std::pair<qint64, sky_reading>> last;
    auto repeat_until = [&](int source, qint64 until) {
        if (!last.count(source))
            return;
        for (qint64 t = last[source].first + 5000; t < until; t += 5000)
            at.emplace(t, std::make_pair(source, last[source].second));
    };
    for (const QString &item : script.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList f = item.split(QLatin1Char(':'));
        const qint64 t = f[0].toLongLong() * 1000;
        const int source = f[1].toInt();
        sky_reading r;
        const QChar code = f[2].at(0);
        r.state = code == QLatin1Char('S')   ? sky_state::safe
                  : code == QLatin1Char('W') ? sky_state::warning
                  : code == QLatin1Char('?') ? sky_state::unknown
                                             : sky_state::unsafe;
        r.lost = code == QLatin1Char('L');
        r.reason = QStringLiteral("monitor %1 %2").arg(source).arg(code);
        repeat_until(source, t);
        last[source] = {t, r};
        at.emplace(t, std::make_pair(source, r));
    }
    for (const auto &[source, _] : last)
        repeat_until(source, end_ms);
    return at;
}

}  // namespace

class tst_sky_watch : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { g_previous = qInstallMessageHandler(keep_sky_lines); }
    void cleanupTestCase() { qInstallMessageHandler(g_previous); }
    void delayEndsTheNightOnce_data();
    void delayEndsTheNightOnce();
};

void tst_sky_watch::delayEndsTheNightOnce_data()
{
    QTest::addColumn<int>("monitors");
    QTest::addColumn<bool>("unsafe_on_warning");
    QTest::addColumn<bool>("lost_monitor_warns");
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("ends_at_s");     // the first tick the delay is met; -1 for none within 300 s
    QTest::addColumn<int>("passing");       // unsafe spells logged as passing
    QTest::addColumn<int>("lines");         // log lines in all: one per change, none per repeat

    // Delay 60 s throughout.
    QTest::newRow("alert held past the delay ends at the delay")
        << 1 << false << false << "0:0:S 10:0:U" << 70 << 0 << 2;
    QTest::newRow("alert shorter than the delay passes, logged so")
        << 1 << false << false << "0:0:S 10:0:U 40:0:S" << -1 << 1 << 3;
    QTest::newRow("alert that comes back counts its delay afresh")
        << 1 << false << false << "0:0:S 10:0:U 40:0:S 50:0:U" << 110 << 1 << 4;
    QTest::newRow("alert over at the delay's very end still ends")
        << 1 << false << false << "0:0:S 10:0:U 71:0:S" << 70 << 0 << 3;
    QTest::newRow("warning is not unsafe by default")
        << 1 << false << false << "0:0:S 10:0:W" << -1 << 0 << 2;
    QTest::newRow("warning is unsafe when asked")
        << 1 << true << false << "0:0:S 10:0:W" << 70 << 0 << 2;
    QTest::newRow("lost monitor is unsafe by default")
        << 1 << false << false << "0:0:S 10:0:L" << 70 << 0 << 2;
    QTest::newRow("lost monitor only warns when asked")
        << 1 << false << true << "0:0:S 10:0:L" << -1 << 0 << 2;
    QTest::newRow("lost monitor only warns, warnings unsafe or not")
        << 1 << true << true << "0:0:S 10:0:L" << -1 << 0 << 2;
    QTest::newRow("monitor heard from again after being lost")
        << 1 << false << false << "0:0:S 10:0:L 30:0:U" << 70 << 0 << 3;
    QTest::newRow("nothing heard is unknown, not unsafe")
        << 1 << false << false << "0:0:?" << -1 << 0 << 0;
    QTest::newRow("two monitors: the worst counts")
        << 2 << false << false << "0:0:S 0:1:S 10:1:U" << 70 << 0 << 2;
    QTest::newRow("two monitors: one clearing keeps the other's delay running")
        << 2 << false << false << "0:0:S 0:1:S 10:0:U 20:1:U 30:0:S" << 70 << 0 << 2;
    QTest::newRow("two monitors: both clear before the delay")
        << 2 << false << false << "0:0:S 0:1:S 10:0:U 20:1:U 30:0:S 40:1:S" << -1 << 1 << 3;
}

void tst_sky_watch::delayEndsTheNightOnce()
{
    QFETCH(int, monitors);
    QFETCH(bool, unsafe_on_warning);
    QFETCH(bool, lost_monitor_warns);
    QFETCH(QString, script);
    QFETCH(int, ends_at_s);
    QFETCH(int, passing);
    QFETCH(int, lines);

    constexpr qint64 end_ms = 300'000;
    // The monotonic clock starts anywhere: the watch must not take 0 for "never".
    constexpr qint64 origin = 987'654'321;
    sky_watch watch;
    watch.begin({60'000, unsafe_on_warning, lost_monitor_warns}, monitors);
    QCOMPARE(watch.state(), sky_state::unknown);
    g_lines.clear();
    const auto readings = readings_of(script, end_ms);
    auto next = readings.begin();
    int passed = 0;
    int began = 0;
    int ended_at = -1;
    for (qint64 t = 0; t <= end_ms; t += 500) {
        for (; next != readings.end() && next->first <= t; ++next) {
            const sky_watch::news n = watch.take(next->second.first, next->second.second, origin + next->first);
            passed += n.passed;
            began += n.unsafe_began;
        }
        // The night ends on the first tick the delay is met, once.
        if (ended_at < 0 && watch.delay_met(origin + t)) {
            ended_at = int(t / 1000);
            QCOMPARE(watch.state(), sky_state::unsafe);
            QVERIFY2(!watch.reason().isEmpty(), "the night's end needs its reason");
        }
    }
    QCOMPARE(ended_at, ends_at_s);
    QCOMPARE(passed, passing);
    QVERIFY(began >= (ends_at_s >= 0 ? 1 : 0));
    QVERIFY2(g_lines.size() == lines, qPrintable(g_lines.join(QLatin1Char('\n'))));
    for (int i = 0; i < passing; ++i)
        QVERIFY2(g_lines.join(QLatin1Char('\n')).contains(QStringLiteral("一時的")), qPrintable(g_lines.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(tst_sky_watch)
#include "tst_sky_watch.moc"
