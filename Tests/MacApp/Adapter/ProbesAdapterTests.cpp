// The latency-probe family of the store's adapter headless, with scripted path lookups and measurements: a line
// measured from QML shows "测速中…", then its round trip or its failure by line id; measuring all runs three at
// a time and leaves notice lines out.

#include <gtest/gtest.h>

#include "AdapterRig.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "MacApp/Adapter/ProbesAdapter.hpp"

namespace tovek::adaptertest {
namespace {

// A signed-in store with four ordinary lines and one notice line. A measurement takes two scripted
// answers: answerPath() settles the path lookup, which lets the store ask for the round trip, and
// the test then answers the entry that appears in rig.probes.measurements.
struct ProbesRig : AdapterRig {
    QObject* probes = family("probes");
    ProbesRig() {
        // The one line built with a second argument. Measuring it must start no path lookup, and
        // measuring all must pass over it.
        NodeEndpoint notice = storetest::line("notice", "notice.invalid");
        inspector.publishEndpoints({storetest::line("hk-1"), storetest::line("jp-1"), storetest::line("sg-1"),
                                    storetest::line("us-1"), notice});
        inspector.signIn("user@example.com");
    }
    // An id missing from the map reads as an empty string, so a wrong id fails the comparison
    // instead of crashing.
    QString text(const char* id) const {
        return probes->property("texts").toMap().value(QString::fromLatin1(id)).toString();
    }
    // A lookup must be waiting, since front() on an empty queue is undefined. It is resumed before
    // it is popped because the one-shot lives inside the queue element, and settle() then runs the
    // store up to its measurement request.
    void answerPath() {
        rig.probes.paths.front().resume(DirectNodeProbe::Path{});
        rig.probes.paths.pop_front();
        rig.settle();
    }
};

TEST(ProbesAdapter, AMeasuredLineShowsItsProgressThenItsRoundTripOrItsFailure) {
    struct Case {
        const char* what;
        std::function<void(rt::OneShot<double>&)> answer;
        QString text;
        QStringList failed;
    };
    // 41.6 shows as "42 ms": only the text is rounded, and the latencies map must still hold 41.6.
    // The failing case must put the id in the failed list and a fixed text in place of a number.
    const std::vector<Case> cases{
        {"answered", [](rt::OneShot<double>& a) { a.resume(41.6); }, QStringLiteral("42 ms"), {}},
        {"failed",
         [](rt::OneShot<double>& a) { a.fail(GuardError::server("PROBE")); },
         QStringLiteral("超时 / 不可用"),
         {QStringLiteral("hk-1")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProbesRig b;
        EXPECT_EQ(b.text("hk-1"), QStringLiteral("未测速"));
        auto texts = AdapterRig::spy(b.probes, "texts");
        b.invoke(b.probes, "measure", Q_ARG(QString, QStringLiteral("hk-1")));
        EXPECT_EQ(b.text("hk-1"), QStringLiteral("测速中…"));
        EXPECT_EQ(b.probes->property("probing").toStringList(), QStringList{QStringLiteral("hk-1")});
        b.answerPath();
        ASSERT_EQ(b.rig.probes.measurements.size(), 1u);
        EXPECT_EQ(b.rig.probes.measurements.front().line.id, "hk-1");
        // The progress text has already notified by now, so the count is taken here to prove that
        // the answer itself brings a further notification.
        const int before = texts->count();
        c.answer(b.rig.probes.measurements.front().answer);
        b.rig.settle();
        EXPECT_GT(texts->count(), before);
        EXPECT_EQ(b.text("hk-1"), c.text);
        EXPECT_EQ(b.probes->property("failed").toStringList(), c.failed);
        EXPECT_TRUE(b.probes->property("probing").toStringList().isEmpty());
        if (c.failed.isEmpty()) {
            EXPECT_DOUBLE_EQ(b.probes->property("latencies").toMap().value(QStringLiteral("hk-1")).toDouble(), 41.6);
        }
    }
}

TEST(ProbesAdapter, MeasuringAllRunsThreeAtATimeOverTheLinesThatCarryTraffic) {
    ProbesRig b;
    // The notice line comes first, while no other lookup exists, so an empty queue proves that the
    // call asked for nothing.
    b.invoke(b.probes, "measure", Q_ARG(QString, QStringLiteral("notice")));
    EXPECT_TRUE(b.rig.probes.paths.empty()) << "a notice line is not measured";

    auto all = AdapterRig::spy(b.probes, "measuringAll");
    b.invoke(b.probes, "measureAll");
    EXPECT_TRUE(b.probes->property("measuringAll").toBool());
    // One path answer is enough for the whole run: all three first measurements start from it, and
    // so does the fourth later on.
    b.answerPath();
    ASSERT_EQ(b.rig.probes.waiting(), 3u);
    // The store runs only after the loop. The fourth measurement is added to this same container,
    // which must not grow while it is being iterated.
    for (auto& measurement : b.rig.probes.measurements)
        measurement.answer.resume(10);
    b.rig.settle();
    // Four lines at three a time leave one for the second round: us-1, the last ordinary line
    // published. Answered measurements stay in the container, so waiting() counts the open ones
    // while size() reaches 4.
    ASSERT_EQ(b.rig.probes.waiting(), 1u);
    EXPECT_EQ(b.rig.probes.measurements.back().line.id, "us-1");
    b.rig.probes.measurements.back().answer.resume(20);
    b.rig.settle();
    EXPECT_EQ(b.rig.probes.measurements.size(), 4u);
    EXPECT_FALSE(b.probes->property("measuringAll").toBool());
    // Once on and once off: the flag must not flicker between the first three lines and the
    // fourth.
    EXPECT_EQ(all->count(), 2);
    EXPECT_EQ(b.text("us-1"), QStringLiteral("20 ms"));
    EXPECT_EQ(b.probes->property("latencies").toMap().size(), 4);
}

}  // namespace
}  // namespace tovek::adaptertest
