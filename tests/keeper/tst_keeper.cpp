// SPDX-License-Identifier: MIT
// The keeper as a table of scripts: lines submitted at given times on a clock of the test's own,
// and every line the writer gets, with its time and why it was written. Timed lines and their
// cancelling, the longest on-time, interlock order and dead time, all on with groups, the
// ending, and writers that fail or run an event loop of their own.
#include "keeper.h"

#include <QSignalSpy>
#include <QTest>

#include <map>

using namespace tervalo;
using endpoint::SwitchLine;
using keeper::Keeper;

namespace {

// Time that moves only when the test says so; what falls due is called in order of its time.
class FakeClock : public keeper::Clock
{
public:
    // Stands still between calls, so everything a single step sets off carries the same time.
    std::int64_t nowMs() const override { return m_now; }
    // Only files the timer: nothing is called from here, even for a delay of 0, which waits for
    // the next pass of runTo. A negative delay counts as 0. Ids start at 1 and are not used twice.
    quint64 after(int delayMs, std::function<void()> due) override
    {
        const quint64 id = ++m_next;
        m_timers.emplace(id, Timer{m_now + std::max(0, delayMs), std::move(due)});
        return id;
    }
    // An id that has fired already, or was never given out, is simply not found, and nothing
    // happens.
    void cancel(quint64 id) override { m_timers.erase(id); }

    // Moves on to `ms`, calling each timer as its time comes (one made on the way included).
    void runTo(std::int64_t ms)
    {
        // The map is searched afresh on each pass, because the callback just run may have added or
        // cancelled timers.
        for (;;) {
            auto next = m_timers.end();
            for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
                // Strictly earlier wins, so of two timers due at the same time the one with the
                // lower id, made first, is called first.
                if (it->second.atMs <= ms &&
                    (next == m_timers.end() || it->second.atMs < next->second.atMs))
                    next = it;
            }
            if (next == m_timers.end())
                break;
            m_now = std::max(m_now, next->second.atMs);
            // The callback is moved out and its entry erased before the call: it may cancel its
            // own id or make new timers, and the function must not be destroyed while it runs.
            const auto due = std::move(next->second.due);
            m_timers.erase(next);
            due();
        }
        // A callback may call runTo itself and get further than this call was asked to. With an
        // outer runTo(1000) and an inner runTo(1200) the clock stays at 1200 instead of going
        // back.
        m_now = std::max(m_now, ms);
    }
    int timers() const { return int(m_timers.size()); }

private:
    struct Timer
    {
        // A point on the fake clock, not a delay: made at 500 with a delay of 2000 it holds 2500.
        std::int64_t atMs;
        std::function<void()> due;
    };
    std::int64_t m_now = 0;
    quint64 m_next = 0;
    // Ordered by id, not by due time, which is why runTo has to look through all of it.
    std::map<quint64, Timer> m_timers;
};

// The wording shared by the expected lists and by `failing`: relay 0 is "all", so lines read "all
// off" or "3 on".
QString lineText(const SwitchLine &line)
{
    return (line.relay == 0 ? QStringLiteral("all") : QStringLiteral("%1").arg(line.relay)) +
           (line.on ? QStringLiteral(" on") : QStringLiteral(" off"));
}

// The word that follows a line of the keeper's own in the expected lists. A new cause needs its
// word here, or its lines end in a bare blank.
QString causeWord(Keeper::Cause cause)
{
    switch (cause) {
    case Keeper::Cause::SecondHalf:
        return QStringLiteral("half");
    case Keeper::Cause::Limit:
        return QStringLiteral("limit");
    case Keeper::Cause::Interlock:
        return QStringLiteral("interlock");
    case Keeper::Cause::AllOnPart:
        return QStringLiteral("part");
    case Keeper::Cause::Ending:
        return QStringLiteral("ending");
    }
    return {};
}

// A keeper on the fake clock whose writer records every line ("100 3 off"), and fails the lines
// named in `failing` ("3 off"). Lines of the keeper's own get their cause ("100 3 off half").
struct Rig
{
    explicit Rig(const QString &rules = {})
    {
        // Rules that do not parse only give a warning; the keeper then runs without them, and the
        // test fails later on the lines it compares.
        const auto parsed = keeper::parseRules(rules);
        if (const auto *why = std::get_if<QString>(&parsed))
            qWarning("rules not read: %s", qPrintable(*why));
        else
            keeper.setRules(std::get<keeper::RelayRules>(parsed));
        // All eight relays start as known to be off. The list is indexed from 0, so relay 3 is
        // entry 2.
        keeper.setKnownStates(
            endpoint::RelayStates{false, false, false, false, false, false, false, false});
        // The signal comes for the keeper's own lines, not for submitted ones, so a submitted line
        // keeps its bare text. The lambda holds `this`, so a Rig must stay where it was made.
        QObject::connect(&keeper, &Keeper::wrote,
                         [this](const SwitchLine &line, const Fault &, Keeper::Cause cause) {
                             // The writer put the line down already: the cause goes after it.
                             if (!written.isEmpty() && written.back().endsWith(lineText(line)))
                                 written.back() += QLatin1Char(' ') + causeWord(cause);
                         });
    }

    // The line is recorded before the failure is decided, so a line that fails stands in `written`
    // as well.
    Fault write(const SwitchLine &line)
    {
        ++depth;
        // A write begun while another has not returned would make this 2; the tests ask that it
        // stays 1.
        deepest = std::max(deepest, depth);
        written << QStringLiteral("%1 %2").arg(clock.nowMs()).arg(lineText(line));
        if (duringWrite) {
            // Emptied before it is called, so it runs inside one write only, even if what it does
            // leads to further writes.
            const auto inside = std::exchange(duringWrite, {});
            inside();
        }
        --depth;
        // The match is on the whole text: "3 off" in `failing` leaves "3 on" and "all off"
        // working.
        if (failing.contains(lineText(line)))
            return RuntimeError{errc::WriteFailed, "the device refused the byte"};
        return std::nullopt;
    }

    // "3 on", "all off for 2000", "5 on for 100"
    static Keeper::Request request(const QString &text)
    {
        // The words are not checked. "5 on for 100" gives relay 5, on, 100 ms; any second word
        // other than "on" means off.
        const QStringList words = text.split(QLatin1Char(' '));
        Keeper::Request request;
        request.line = SwitchLine::shipped(
            words[0] == QLatin1String("all") ? 0 : std::uint8_t(words[0].toInt()),
            words[1] == QLatin1String("on"));
        // Four words mean a timed line. With two, forMs stays unset, which is not the same as a
        // duration of 0.
        if (words.size() == 4)
            request.forMs = words[3].toInt();
        return request;
    }
    // The time noted is that of the answer, not of the submitting: "2 on" submitted at 100 and
    // held by a dead time until 400 is noted as "400 2 on: ok". The text is captured by copy,
    // since the answer can come long after this call has returned.
    void submit(const QString &text)
    {
        keeper.submit(request(text), [this, text](const Keeper::Outcome &outcome) {
            outcomes << QStringLiteral("%1 %2: %3")
                            .arg(clock.nowMs())
                            .arg(text)
                            .arg(outcome.result ? QString::number(outcome.result->number)
                                                : QStringLiteral("ok"));
        });
    }
    // Steps "T LINE" (submit at time T) or "T end".
    void run(const QStringList &steps, std::int64_t until)
    {
        for (const QString &step : steps) {
            const qsizetype blank = step.indexOf(QLatin1Char(' '));
            // The clock moves first, so a timer due at 1000 fires before a line of step 1000 is
            // submitted. Times are absolute and must not fall from step to step.
            clock.runTo(step.left(blank).toLongLong());
            const QString what = step.mid(blank + 1);
            if (what == QLatin1String("end"))
                keeper.end();
            else
                submit(what);
        }
        // Goes on past the last step so that halves, limits and dead times still pending can fall
        // due.
        clock.runTo(until);
    }

    FakeClock clock;
    QStringList written;
    QStringList outcomes;
    QStringList failing;
    std::function<void()> duringWrite;
    int depth = 0;
    int deepest = 0;
    // Declared last, so it is destroyed first, while the clock and the lists its callbacks use
    // still exist. The writer is a lambda on `this`, another reason not to move a Rig.
    Keeper keeper{[this](const SwitchLine &line) { return write(line); }, &clock};
};

} // namespace

class TestKeeper : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test pairs a slot with the one of the same name ending in _data and runs it once for each
    // row made there. Both must stay private slots to be found.
    void scripts_data();
    void scripts();
    void outcomes_data();
    void outcomes();
    void ending_data();
    void ending();
    void failingSecondHalf();
    void refusedPulses_data();
    void refusedPulses();
    void writerWithAnEventLoopOfItsOwn();
    void admissionRefused();
    void refusalKeepsRelaysFromGoingOn();
    void withdrawnRequests();
    void ownLinesBytes();
    void keepingAsTheOwnerSeesIt();
    void systemClockTimedLine();
};

void TestKeeper::scripts_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<int>("relays");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("until");
    // Each entry is the time the writer got the line, the line, and a cause if the keeper wrote it
    // by itself.
    QTest::addColumn<QStringList>("written");

    QTest::newRow("on for a while") << "" << 8 << QStringList{"0 3 on for 2000"} << 5000
                                    << QStringList{"0 3 on", "2000 3 off half"};
    QTest::newRow("off for a while, then on") << "" << 8 << QStringList{"0 3 off for 5000"} << 9000
                                              << QStringList{"0 3 off", "5000 3 on half"};
    QTest::newRow("a newer line cancels the pending half")
        << "" << 8 << QStringList{"0 3 on for 2000", "500 3 on"} << 5000
        << QStringList{"0 3 on", "500 3 on"};
    // The first half, due at 2000, is dropped; the new one counts from its own line, 500 + 2000 =
    // 2500.
    QTest::newRow("a newer timed line replaces it")
        << "" << 8 << QStringList{"0 3 on for 2000", "500 3 on for 2000"} << 5000
        << QStringList{"0 3 on", "500 3 on", "2500 3 off half"};
    QTest::newRow("another relay's line cancels nothing")
        << "" << 8 << QStringList{"0 3 on for 2000", "500 4 on"} << 5000
        << QStringList{"0 3 on", "500 4 on", "2000 3 off half"};
    QTest::newRow("all cancels every pending half")
        << "" << 8 << QStringList{"0 3 on for 2000", "0 4 off for 3000", "1000 all off"} << 5000
        << QStringList{"0 3 on", "0 4 off", "1000 all off"};
    QTest::newRow("all on for a while, one line each way")
        << "" << 8 << QStringList{"0 all on for 1000"} << 3000
        << QStringList{"0 all on", "1000 all off half"};
    // A single "all off" would also switch relay 3, which the line at 500 took over, so the half
    // is split into one line for each of the other three relays.
    QTest::newRow("all's half without the relay a newer line took")
        << "" << 4 << QStringList{"0 all on for 1000", "500 3 on"} << 3000
        << QStringList{"0 all on", "500 3 on", "1000 1 off half", "1000 2 off half",
                       "1000 4 off half"};
    QTest::newRow("the longest on-time cuts a longer request")
        << "3 longest=1s" << 8 << QStringList{"0 3 on for 5000"} << 8000
        << QStringList{"0 3 on", "1000 3 off limit"};
    // The limit counts from the first on, 0 + 1000, and not from the second, which would give
    // 1600.
    QTest::newRow("the longest on-time is not restarted by another on")
        << "3 longest=1s" << 8 << QStringList{"0 3 on", "600 3 on"} << 3000
        << QStringList{"0 3 on", "600 3 on", "1000 3 off limit"};
    // The timed on would end at 600 + 800 = 1400. The limit comes first at 1000, and its off also
    // does away with the half, so nothing follows at 1400.
    QTest::newRow("nor by another timed on")
        << "3 longest=1s" << 8 << QStringList{"0 3 on", "600 3 on for 800"} << 3000
        << QStringList{"0 3 on", "600 3 on", "1000 3 off limit"};
    // The off at 500 clears the limit due at 1000; the on at 700 starts a new one, 700 + 1000 =
    // 1700.
    QTest::newRow("an off ends it, the next on starts it again")
        << "3 longest=1s" << 8 << QStringList{"0 3 on", "500 3 off", "700 3 on"} << 3000
        << QStringList{"0 3 on", "500 3 off", "700 3 on", "1700 3 off limit"};
    QTest::newRow("a shorter timed line ends first")
        << "3 longest=1s" << 8 << QStringList{"0 3 on for 300"} << 3000
        << QStringList{"0 3 on", "300 3 off half"};
    QTest::newRow("all on starts the limit") << "3 longest=1s" << 8 << QStringList{"0 all on"}
                                             << 3000 << QStringList{"0 all on", "1000 3 off limit"};
    // Relay 3 goes on only at 500, so its limit falls at 500 + 1000 = 1500.
    QTest::newRow("the on half of a power cycle starts it")
        << "3 longest=1s" << 8 << QStringList{"0 3 off for 500"} << 3000
        << QStringList{"0 3 off", "500 3 on half", "1500 3 off limit"};
    QTest::newRow("interlock, no dead time")
        << "group 1,2" << 8 << QStringList{"0 1 on", "100 2 on"} << 1000
        << QStringList{"0 1 on", "100 1 off interlock", "100 2 on"};
    QTest::newRow("interlock with a dead time")
        << "group 1,2 dead=300ms" << 8 << QStringList{"0 1 on", "100 2 on"} << 1000
        << QStringList{"0 1 on", "100 1 off interlock", "400 2 on"};
    // Relay 1 went off at 100, so relay 2 may go on at 100 + 300 = 400: submitted at 200, it waits
    // only 200 ms of the dead time.
    QTest::newRow("the dead time counts from the other's off")
        << "group 1,2 dead=300ms" << 8 << QStringList{"0 1 on", "100 1 off", "200 2 on"} << 1000
        << QStringList{"0 1 on", "100 1 off", "400 2 on"};
    QTest::newRow("no wait once the dead time is over")
        << "group 1,2 dead=300ms" << 8 << QStringList{"0 1 on", "100 1 off", "900 2 on"} << 1000
        << QStringList{"0 1 on", "100 1 off", "900 2 on"};
    // Relay 5 is in no group, yet waits behind 2 until 400 because lines keep their order. Then 1
    // has its turn: 2 goes off at 400, and 1 follows at 400 + 300 = 700.
    QTest::newRow("lines behind a dead time wait their turn in order")
        << "group 1,2 dead=300ms" << 8 << QStringList{"0 1 on", "100 2 on", "150 5 on", "200 1 on"}
        << 2000 << QStringList{"0 1 on",   "100 1 off interlock", "400 2 on",
                               "400 5 on", "400 2 off interlock", "700 1 on"};
    QTest::newRow("a group of three, the others off first")
        << "group 1,2,3 dead=100ms" << 8 << QStringList{"0 1 on", "50 3 on", "300 2 on"} << 1000
        << QStringList{"0 1 on", "50 1 off interlock", "150 3 on", "300 3 off interlock",
                       "400 2 on"};
    // Relays 1, 2, 5 and 6 are in groups and get no line, so 1 stays on. The others, 3, 4, 7 and
    // 8, are switched on one at a time.
    QTest::newRow("all on leaves the groups as they are")
        << "group 1,2; group 5,6" << 8 << QStringList{"0 1 on", "100 all on"} << 1000
        << QStringList{"0 1 on", "100 3 on part", "100 4 on part", "100 7 on part",
                       "100 8 on part"};
    QTest::newRow("all on with groups on a four-relay board")
        << "group 1,2" << 4 << QStringList{"0 all on"} << 1000
        << QStringList{"0 3 on part", "0 4 on part"};
    // Going on takes a line for each ungrouped relay, but going off needs no such care, so one
    // "all off" ends it.
    QTest::newRow("all on for a while with groups: all off after it")
        << "group 1,2" << 4 << QStringList{"0 all on for 500"} << 1000
        << QStringList{"0 3 on part", "0 4 on part", "500 all off half"};
    QTest::newRow("all off for a while with groups: the on half keeps them")
        << "group 1,2" << 4 << QStringList{"0 all off for 500"} << 1000
        << QStringList{"0 all off", "500 3 on part", "500 4 on part"};
    // The half due at 1000 would switch relay 1 on and force 2 off again. The newer on of 2 wins,
    // and the half is dropped.
    QTest::newRow("an on in a group cancels the others' pending on half")
        << "group 1,2" << 8 << QStringList{"0 1 off for 1000", "500 2 on"} << 3000
        << QStringList{"0 1 off", "500 2 on"};
    // The half falls due at 100 + 500 = 600. Relay 2 goes off then, and 1 goes on after the dead
    // time, at 600 + 200 = 800.
    QTest::newRow("a pending on half keeps the interlock")
        << "group 1,2 dead=200ms" << 8 << QStringList{"0 2 on", "100 1 off for 500"} << 2000
        << QStringList{"0 2 on", "100 1 off", "600 2 off interlock", "800 1 on half"};
    // Relay 2 is held until 400, but the off half of 4 due at 200 passes it in the queue.
    QTest::newRow("an off never waits for a dead time")
        << "group 1,2 dead=300ms" << 8 << QStringList{"0 1 on", "0 4 on for 200", "100 2 on"}
        << 1000
        << QStringList{"0 1 on", "0 4 on", "100 1 off interlock", "200 4 off half", "400 2 on"};
    // Relay 6 is beyond the count of 4. Its line still reaches the writer, but no off half follows
    // at 500.
    QTest::newRow("a relay the board lacks keeps no time")
        << "" << 4 << QStringList{"0 6 on for 500"} << 1000 << QStringList{"0 6 on"};
}

void TestKeeper::scripts()
{
    QFETCH(QString, rules);
    QFETCH(int, relays);
    QFETCH(QStringList, steps);
    QFETCH(int, until);
    QFETCH(QStringList, written);
    Rig rig(rules);
    // Set before the first step, since the way "all" is split up depends on it.
    rig.keeper.setRelayCount(relays);
    rig.run(steps, until);
    QCOMPARE(rig.written, written);
    QCOMPARE(rig.deepest, 1);
    // Nothing may be left pending, so a row's `until` has to lie past the last time it sets going.
    QVERIFY(!rig.keeper.isKeeping());
    QCOMPARE(rig.clock.timers(), 0);
}

void TestKeeper::outcomes_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("outcomes");

    QTest::newRow("each answered once its own line is out")
        << "group 1,2 dead=300ms" << QStringList{"0 1 on", "100 2 on", "150 5 on"}
        << QStringList{"0 1 on: ok", "400 2 on: ok", "400 5 on: ok"};
    // A pulse of 10 ms is below the shortest of 50, so it gets 5 at time 150, ahead of the line
    // for relay 2, which is answered only at 400.
    QTest::newRow("a refused pulse is answered at once, behind a dead time too")
        << "group 1,2 dead=300ms" << QStringList{"0 1 on", "100 2 on", "150 5 on for 10"}
        << QStringList{"0 1 on: ok", "150 5 on for 10: 5", "400 2 on: ok"};
}

void TestKeeper::outcomes()
{
    QFETCH(QString, rules);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, outcomes);
    Rig rig(rules);
    rig.run(steps, 2000);
    QCOMPARE(rig.outcomes, outcomes);
}

void TestKeeper::ending_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<QStringList>("steps");
    // The lines owed just before the end, without time or cause; `written` then shows that the
    // ending writes those same lines.
    QTest::addColumn<QStringList>("endLines");
    QTest::addColumn<QStringList>("written");

    QTest::newRow("on for a while ends off")
        << "" << QStringList{"0 3 on for 5000", "1000 end"} << QStringList{"3 off"}
        << QStringList{"0 3 on", "1000 3 off ending"};
    // The pending on half is dropped, not brought forward: ending leaves the relay off.
    QTest::newRow("off for a while, then on: stays off")
        << "" << QStringList{"0 3 off for 5000", "1000 end"} << QStringList{}
        << QStringList{"0 3 off"};
    // A plain on counts here too: with the keeper gone, nobody would enforce the limit, so the
    // relay is switched off at once.
    QTest::newRow("under its longest on-time")
        << "3 longest=10s" << QStringList{"0 3 on", "1000 end"} << QStringList{"3 off"}
        << QStringList{"0 3 on", "1000 3 off ending"};
    QTest::newRow("all on for a while: one line")
        << "" << QStringList{"0 all on for 5000", "1000 end"} << QStringList{"all off"}
        << QStringList{"0 all on", "1000 all off ending"};
    // Relay 2 was taken over by a plain on and stays on, so the ending owes seven single offs and
    // not one "all off".
    QTest::newRow("some of all's halves")
        << "" << QStringList{"0 all on for 5000", "100 2 on", "1000 end"}
        << QStringList{"1 off", "3 off", "4 off", "5 off", "6 off", "7 off", "8 off"}
        << QStringList{"0 all on",          "100 2 on",          "1000 1 off ending",
                       "1000 3 off ending", "1000 4 off ending", "1000 5 off ending",
                       "1000 6 off ending", "1000 7 off ending", "1000 8 off ending"};
    // Relay 1 is off already and 2 never went on, so nothing is owed.
    QTest::newRow("a line waiting behind a dead time is not written")
        << "group 1,2 dead=300ms" << QStringList{"0 1 on", "100 2 on", "200 end"} << QStringList{}
        << QStringList{"0 1 on", "100 1 off interlock"};
    QTest::newRow("nothing pending")
        << "" << QStringList{"0 3 on", "1000 end"} << QStringList{} << QStringList{"0 3 on"};
}

void TestKeeper::ending()
{
    QFETCH(QString, rules);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, endLines);
    QFETCH(QStringList, written);
    Rig rig(rules);
    // What an ending owes, asked just before it (a bridge that keeps its relays writes these).
    rig.duringWrite = {};
    QStringList owed;
    // The last step is the "end", and its text occurs once in a row, so this is its index and also
    // the number of steps before it.
    const qsizetype ending = steps.indexOf(steps.back());
    // Runs those steps up to the time of the end itself, so that endLines() is asked at the moment
    // of the ending.
    rig.run(steps.first(ending), steps.back().section(QLatin1Char(' '), 0, 0).toInt());
    for (const SwitchLine &line : rig.keeper.endLines())
        owed << lineText(line);
    QCOMPARE(owed, endLines);
    // 20000 is later than any half or limit in the rows, so a line that wrongly survived the end
    // would show up in `written`.
    rig.run({steps.back()}, 20000);
    QCOMPARE(rig.written, written);
    QVERIFY(rig.keeper.hasEnded());
    QVERIFY(!rig.keeper.isKeeping());
    QCOMPARE(rig.clock.timers(), 0);
    // Nothing more is taken.
    rig.submit(QStringLiteral("4 on"));
    QCOMPARE(rig.outcomes.back(), QStringLiteral("20000 4 on: 8040"));
    QCOMPARE(rig.written, written);
}

// A second half that fails leaves the relay unknown, is said once and not tried again by itself;
// the ending still owes its off. A first half that fails has no second half.
void TestKeeper::failingSecondHalf()
{
    Rig rig;
    QSignalSpy wrote(&rig.keeper, &Keeper::wrote);
    rig.failing << QStringLiteral("3 off");
    rig.run({"0 3 on for 1000"}, 5000);
    QCOMPARE(rig.written, (QStringList{"0 3 on", "1000 3 off half"}));
    // Two lines were written but one signal came: "3 on" was submitted and had its outcome
    // instead.
    QCOMPARE(wrote.count(), 1);
    QVERIFY(qvariant_cast<Fault>(wrote.at(0).at(1)).has_value());
    QVERIFY(!rig.keeper.knownStates()[2].has_value());
    QVERIFY(!rig.keeper.isKeeping());
    QCOMPARE(rig.keeper.endLines().size(), std::size_t(1));
    // Relay 3 works again from here, so the off still owed can go out at the end.
    rig.failing.clear();
    rig.run({"6000 end"}, 7000);
    QCOMPARE(rig.written.back(), QStringLiteral("6000 3 off ending"));

    Rig first;
    first.failing << QStringLiteral("4 on");
    first.run({"0 4 on for 1000"}, 5000);
    QCOMPARE(first.written, (QStringList{"0 4 on"}));
    QCOMPARE(first.outcomes, (QStringList{"0 4 on for 1000: 8018"}));
    QVERIFY(!first.keeper.isKeeping());

    // Under a longest on-time a failed on may have gone on: its limit still comes.
    Rig limited(QStringLiteral("4 longest=1s"));
    limited.failing << QStringLiteral("4 on");
    limited.run({"0 4 on"}, 5000);
    QCOMPARE(limited.written, (QStringList{"0 4 on", "1000 4 off limit"}));

    // An interlock's off that fails: the relay is not switched on.
    Rig interlocked(QStringLiteral("group 1,2"));
    interlocked.failing << QStringLiteral("1 off");
    interlocked.run({"0 1 on", "100 2 on"}, 1000);
    QCOMPARE(interlocked.written, (QStringList{"0 1 on", "100 1 off interlock"}));
    // The failure is reported to the line that needed relay 1 off; "2 on" is not in `written` at
    // all, as both relays might otherwise be on together.
    QCOMPARE(interlocked.outcomes.back(), QStringLiteral("100 2 on: 8071"));
}

void TestKeeper::refusedPulses_data()
{
    QTest::addColumn<QString>("board");
    QTest::addColumn<int>("answerMs");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("refusal"); // 0: taken

    // 50 ms is taken and 49 refused, which fixes the lower bound; the rows below do the same for
    // the upper one, 24 × 3600 × 1000 = 86400000 ms.
    QTest::newRow("ff, the shortest") << "ff" << 200 << "3 on for 50" << 0;
    QTest::newRow("ff, shorter than the shortest") << "ff" << 200 << "3 on for 49" << 5;
    QTest::newRow("longer than a day") << "ff" << 200 << "3 on for 86400001" << 5;
    QTest::newRow("a day") << "ff" << 200 << "3 off for 86400000" << 0;
    // 300 ms is within the general bounds but shorter than the board's answer time of 500, so the
    // refusal has a number of its own, 8070 instead of 5.
    QTest::newRow("modbus, within its answer time") << "modbus" << 500 << "3 on for 300" << 8070;
    QTest::newRow("modbus, its answer time") << "modbus" << 500 << "3 on for 500" << 0;
    QTest::newRow("modbus, all is one write") << "modbus" << 200 << "all on for 200" << 0;
    // 700 ms is more than three answer times of 200 and is still refused, while one write for all,
    // as in the row above, is content with 200.
    QTest::newRow("register board, all is a write a relay")
        << "modbus-reg:1:4" << 200 << "all on for 700" << 8070;
    QTest::newRow("a0, its frame gap") << "a0:8:100" << 200 << "3 on for 60" << 8070;
    QTest::newRow("a0, all is a frame a relay") << "a0" << 200 << "all on for 60" << 8070;
    // Eight gaps of 10 ms make 80, which is just long enough; the 60 ms of the row above is not.
    QTest::newRow("a0, all in eight gaps") << "a0" << 200 << "all on for 80" << 0;
}

void TestKeeper::refusedPulses()
{
    QFETCH(QString, board);
    QFETCH(int, answerMs);
    QFETCH(QString, line);
    QFETCH(int, refusal);
    Rig rig;
    // The parsed board is used without a check, so the board text of a row must be one that
    // parses.
    rig.keeper.setBoard(*board::parseBoard(board.toStdString()), answerMs);
    rig.submit(line);
    // The clock has not moved: both a refusal and a success are answered within submit itself.
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes[0], QStringLiteral("0 %1: %2")
                                  .arg(line)
                                  .arg(refusal ? QString::number(refusal) : QStringLiteral("ok")));
    // A taken "all on" is one line to the writer even where the board needs a frame for each
    // relay.
    QCOMPARE(rig.written.size(), refusal ? 0 : 1);
}

// A writer that runs an event loop of its own (a message box, a wait) sees timers fire and lines
// come: none of them reaches it before it has returned, and all go out after, in order.
void TestKeeper::writerWithAnEventLoopOfItsOwn()
{
    Rig rig(QStringLiteral("3 longest=1s"));
    // Leaves two timers pending at 900: the limit of 3 at 1000 and the half of 4 at 1100.
    rig.run({"0 3 on", "0 4 on for 1100"}, 900);
    rig.duringWrite = [&rig] {
        rig.clock.runTo(1200); // the limit of 3 and the half of 4 fall due inside the write
        rig.submit(QStringLiteral("6 on"));
    };
    rig.run({"900 5 on"}, 2000);
    // Both were due before 1200 but are recorded at 1200, when the write of 5 returned. "6 on",
    // submitted inside that write, comes after them.
    QCOMPARE(rig.written, (QStringList{"0 3 on", "0 4 on", "900 5 on", "1200 3 off limit",
                                       "1200 4 off half", "1200 6 on"}));
    QCOMPARE(rig.deepest, 1);
    QCOMPARE(rig.outcomes.back(), QStringLiteral("1200 6 on: ok"));
}

// A request whose admission fails (its requester's deadline passed during the dead time) is not
// written; what went off for it stays off.
void TestKeeper::admissionRefused()
{
    Rig rig(QStringLiteral("group 1,2 dead=300ms"));
    rig.run({"0 1 on"}, 100);
    QString outcome;
    bool admitted = false;
    rig.keeper.submit(
        Rig::request(QStringLiteral("2 on")),
        [&](const Keeper::Outcome &result) {
            outcome = QString::number(result.result ? result.result->number : 0);
        },
        [&]() -> Fault {
            admitted = true;
            return RuntimeError{errc::NotTaken, "deadline passed"};
        });
    rig.clock.runTo(1000);
    // Shows that the admission was really asked, so the refusal came from it and not from an
    // earlier check.
    QVERIFY(admitted);
    QCOMPARE(outcome, QStringLiteral("8040"));
    // Relay 1 had gone off at 100, before the admission was asked at the end of the dead time.
    QCOMPARE(rig.written, (QStringList{"0 1 on", "100 1 off interlock"}));
}

// An owner whose rules cannot be read refuses whatever would switch a relay on, from anyone, and
// drops the "on" halves it had; offs, and the off halves pending, still go out.
void TestKeeper::refusalKeepsRelaysFromGoingOn()
{
    Rig rig;
    // Leaves an on half for 3 due at 500 and an off half for 4 due at 700, one of each kind for
    // the refusal to sort.
    rig.run({"0 3 off for 500", "0 4 on for 700"}, 100);
    rig.keeper.setRefusal(RuntimeError{errc::RulesUnusable, "rules unreadable"});
    QVERIFY(!rig.keeper.keeping(3).onInMs);
    QVERIFY(rig.keeper.keeping(4).offInMs);
    // "6 off for 300" is refused whole, its off included, because its second half would switch the
    // relay on.
    rig.run({"200 5 on", "200 6 off for 300", "200 all on", "300 2 off", "800 all off"}, 1000);
    QCOMPARE(rig.written,
             (QStringList{"0 3 off", "0 4 on", "300 2 off", "700 4 off half", "800 all off"}));
    QCOMPARE(rig.outcomes, (QStringList{"0 3 off for 500: ok", "0 4 on for 700: ok",
                                        "200 5 on: 8072", "200 6 off for 300: 8072",
                                        "200 all on: 8072", "300 2 off: ok", "800 all off: ok"}));
    // Without a refusal, lines that switch on are taken again.
    rig.keeper.setRefusal(std::nullopt);
    rig.run({"1100 5 on"}, 1200);
    QCOMPARE(rig.written.back(), QStringLiteral("1100 5 on"));
}

// A holder that stops takes its requests back: their outcome is never called, and the lines
// after them go on.
void TestKeeper::withdrawnRequests()
{
    Rig rig(QStringLiteral("group 1,2 dead=300ms"));
    rig.run({"0 1 on"}, 100);
    // Held by pointer so that it can be destroyed while its request still waits for the dead time,
    // which lasts until 400.
    auto context = std::make_unique<QObject>();
    bool called = false;
    rig.keeper.submit(
        Rig::request(QStringLiteral("2 on")), [&](const Keeper::Outcome &) { called = true; }, {},
        context.get());
    QObject other;
    // Queued behind "2 on", so it is still unwritten when it is withdrawn.
    rig.keeper.submit(
        Rig::request(QStringLiteral("5 on")), [&](const Keeper::Outcome &) { called = true; }, {},
        &other);
    rig.keeper.withdraw(&other);
    context.reset(); // gone without a word: the same
    rig.clock.runTo(1000);
    QVERIFY(!called);
    QCOMPARE(rig.written, (QStringList{"0 1 on", "100 1 off interlock"}));
    QVERIFY(!rig.keeper.isKeeping());
}

// The keeper's own lines are the owner's lines (its own bytes), not the shipped ones.
void TestKeeper::ownLinesBytes()
{
    Rig rig(QStringLiteral("group 1,2"));
    std::vector<SwitchLine> lines;
    // Bytes unlike the shipped ones, so a line made any other way would fail the comparisons
    // below.
    rig.keeper.setLineMaker([](std::uint8_t relay, bool on) {
        return SwitchLine{relay, on, {254, relay, std::uint8_t(on ? 7 : 9)}};
    });
    QObject::connect(
        &rig.keeper, &Keeper::wrote,
        [&](const SwitchLine &line, const Fault &, Keeper::Cause) { lines.push_back(line); });
    rig.run({"0 1 on for 500", "100 2 on"}, 1000);
    // Only the interlock's off at 100. It also cancelled the half of relay 1 due at 500, which
    // would have been a second line.
    QCOMPARE(lines.size(), std::size_t(1));
    QCOMPARE(lines[0], (SwitchLine{1, false, {254, 1, 9}}));
    rig.run({"1000 3 on for 500"}, 2000);
    QCOMPARE(lines.back(), (SwitchLine{3, false, {254, 3, 9}}));
}

// What the owner may show of each relay, and whether a holder alone for its lines must stay.
void TestKeeper::keepingAsTheOwnerSeesIt()
{
    Rig rig(QStringLiteral("3 longest=10s"));
    QSignalSpy changed(&rig.keeper, &Keeper::keepingChanged);
    rig.run({"0 3 on", "0 4 on for 2000", "0 5 off for 3000"}, 1000);
    QVERIFY(rig.keeper.isKeeping());
    QVERIFY(changed.count() > 0);
    // Times left as of 1000: 10000 - 1000 for the limit of 3, 2000 - 1000 for the off of 4, 3000 -
    // 1000 for the on of 5.
    QCOMPARE(rig.keeper.keeping(3).limitInMs, std::optional<int>(9000));
    QCOMPARE(rig.keeper.keeping(4).offInMs, std::optional<int>(1000));
    QCOMPARE(rig.keeper.keeping(5).onInMs, std::optional<int>(2000));
    QCOMPARE(rig.keeper.keeping(6).offInMs, std::optional<int>());
    // A relay found on at start under a longest on-time counts from then.
    Rig found(QStringLiteral("2 longest=1s"));
    // Replaces the all-off states of the Rig: relay 2 is now on with no line ever written, and its
    // limit runs from time 0 to 1000.
    found.keeper.setKnownStates(endpoint::RelayStates{false, true});
    found.clock.runTo(2000);
    QCOMPARE(found.written, (QStringList{"1000 2 off limit"}));
}

// The same timed line on Qt's own timers: the second half comes no sooner than asked.
void TestKeeper::systemClockTimedLine()
{
    QElapsedTimer since;
    std::vector<qint64> at;
    Keeper keeper([&](const SwitchLine &) -> Fault {
        at.push_back(since.elapsed());
        return std::nullopt;
    });
    // Started before the submit, because the first line is written inside that call and reads this
    // timer.
    since.start();
    std::optional<Keeper::Outcome> outcome;
    keeper.submit({SwitchLine::shipped(3, true), 100},
                  [&](const Keeper::Outcome &result) { outcome = result; });
    // No event loop has run yet, so the outcome must have come before submit returned.
    QVERIFY(outcome && !outcome->result);
    QVERIFY(keeper.isKeeping());
    // Runs the event loop, without which Qt's timers do not fire. The 10 seconds are only a
    // ceiling for a slow machine.
    QTRY_VERIFY_WITH_TIMEOUT(!keeper.isKeeping(), 10000);
    QCOMPARE(at.size(), std::size_t(2));
    // Only the lower bound is checked: a busy machine may fire a timer late, but the relay must
    // not be cut short.
    QVERIFY2(at[1] - at[0] >= 100, qPrintable(QString::number(at[1] - at[0])));
}

// Gives the tests a QCoreApplication, enough for timers and events, so they need no display.
QTEST_GUILESS_MAIN(TestKeeper)
#include "tst_keeper.moc"
