/*
 * Drives ConnectionHistory against a real file in a temporary folder and checks both its answers
 * and what reaches the disk. The fixture turns each asynchronous call into a blocking one and
 * passes the current time as an argument, so windows of days are tested without waiting. Whether a
 * call wrote is judged mostly by the file's inode, because a write puts a new file in place of the
 * old one. The stored record is also decoded directly, which tells the history's memory apart from
 * its file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MacSupport/Diagnostics/ConnectionHistory.hpp"
#include "Platform/Encoding/InternetDate.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "StoreTestSupport.hpp"
#include "Support/TemporaryDirectory.hpp"

using namespace tovek;
using fixtures::storeError;

namespace {

// The optional is dereferenced unchecked during static initialization, so this text has to parse.
// The tests count their event times and their current time from this instant.
const Date noon =
    *encoding::parseInternetDate("2026-03-01T12:00:00Z", {.fraction = encoding::FractionalSeconds::forbidden});
constexpr double day = 86'400;

// A positive offset lies in the past and a negative one in the future: event(300, ...) is at
// 11:55:00Z, event(-60, ...) at 12:01:00Z.
DiagnosticEvent event(double secondsBeforeNoon, GuardEvent code) { return {noon.adding(-secondsBeforeNoon), code}; }

// The time follows from the sequence, so later steps of one attempt also have later times:
// sequence 3 gives atMs 300.
AttemptEvent step(TraceStep s, TraceOutcome outcome = TraceOutcome::ok, std::int64_t sequence = 1) {
    AttemptEvent e;
    e.step = s;
    e.outcome = outcome;
    e.sequence = sequence;
    e.atMs = 100 * sequence;
    e.durationMs = 5;
    return e;
}

// Builds an attempt that differs from another only where the arguments do, so that a refused save
// can be traced to one property. Two attempts made with equal arguments compare equal.
AttemptSnapshot attempt(const char* id, std::int64_t revision, std::size_t recent = 1, std::size_t followup = 0) {
    AttemptSnapshot a;
    a.id = *Uuid::parse(id);
    a.first = step(TraceStep::ipcWrite);
    for (std::size_t i = 0; i < recent; ++i)
        a.recent.push_back(step(TraceStep::ipcRead, TraceOutcome::ok, 2 + i));
    // Follow-up steps count from 100 and recent ones from 2, so the two never share a sequence in
    // these tests, where at most 25 recent steps (2 to 26) are made.
    for (std::size_t i = 0; i < followup; ++i) {
        a.followup.push_back(step(TraceStep::ipcRead, TraceOutcome::failed, 100 + i));
    }
    a.revision = revision;
    return a;
}

// Both must be well-formed UUID text, because attempt() dereferences the parse result unchecked.
const char* const firstID = "11111111-1111-4111-8111-111111111111";
const char* const secondID = "22222222-2222-4222-8222-222222222222";

class ConnectionHistoryTest : public ::testing::Test {
protected:
    // The order of these members matters: file is built from scratch, and history from runtime and
    // file. Destruction runs in reverse, so the history is released before the folder and the
    // runtime it was given.
    rt::Runtime runtime;
    testsupport::TemporaryDirectory scratch{"tv-history"};
    // The storage folder does not exist yet. Tests that plant a file create it themselves;
    // otherwise the first write has to.
    std::filesystem::path file = scratch.path() / "storage" / ConnectionHistory::fileName(std::string(64, 'a'));
    std::shared_ptr<ConnectionHistory> history = ConnectionHistory::at(runtime.executor(), file);

    void add(std::vector<DiagnosticEvent> events, Date now = noon) {
        rt::blockOn(runtime, history->add(std::move(events), now));
    }
    void save(AttemptSnapshot a, Date now) { rt::blockOn(runtime, history->saveIncident(std::move(a), now)); }
    std::string report(Date now = noon) { return rt::blockOn(runtime, history->report(now)); }
    std::string incident(std::optional<Uuid> excluding, Date now) {
        return rt::blockOn(runtime, history->incident(excluding, now));
    }
    // A new history of the same file, as after a restart.
    void reopen() {
        // The old history must be released first. The right side of the assignment runs while the
        // old pointer is still held, and for a path whose history is alive, at() returns that same
        // object, with its memory instead of a fresh load.
        history.reset();
        history = ConnectionHistory::at(runtime.executor(), file);
    }
    // Bypasses the history and shows only what was written. The file has to exist by then.
    ConnectionRecord onDisk() { return json::decode<ConnectionRecord>(fixtures::contentOf(file)); }
};

// Reading must not create the file. An incident without any stored attempt is an empty string,
// while the report keeps its headings even when both lists are empty.
TEST_F(ConnectionHistoryTest, ANewHistoryReportsTwoHeadingsAndWritesNothing) {
    EXPECT_EQ(report(), "incidentBeforeRecovery:\nrecentConnectionEvents:");
    EXPECT_EQ(incident(std::nullopt, noon), "");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(file.filename(), "connection-" + std::string(64, 'a') + ".json");
}

TEST_F(ConnectionHistoryTest, EventsOutsideTheWindowOrAlreadyKnownWriteNothing) {
    // Each event is just outside one end of the window: 61 seconds ahead of now, and 8 days back.
    // With none left to store, the call must not even create the file.
    add({event(-61, GuardEvent::connected), event(8 * day, GuardEvent::connected)});
    EXPECT_FALSE(std::filesystem::exists(file));

    // The edges are kept: 60 seconds ahead, exactly 7 days back. Equal events of one call are both kept.
    add({event(-60, GuardEvent::connected), event(7 * day, GuardEvent::stopped), event(10, GuardEvent::wake),
         event(10, GuardEvent::wake)});
    // The folder was made by this same write, so both modes are the history's own choice and not
    // the test's.
    EXPECT_EQ(fixtures::modeOf(file), 0600);
    EXPECT_EQ(fixtures::modeOf(file.parent_path()), 0700);
    EXPECT_EQ(onDisk().events.size(), 4u);
    // An unchanged inode shows that no write took place, which comparing the content could not,
    // since a rewrite of the same events would look identical.
    const ino_t written = fixtures::inodeOf(file);
    // An event is known when both its time and its code are stored already. The check is against
    // stored events, not within one call, which is why the two equal wake events above both went
    // in and gave 4.
    add({event(10, GuardEvent::wake), event(-60, GuardEvent::connected)});
    EXPECT_EQ(fixtures::inodeOf(file), written) << "every key known: nothing written";
    // Same time, other code: a new event.
    add({event(10, GuardEvent::stopped)});
    EXPECT_EQ(onDisk().events.size(), 5u);
}

// An incident is the run of stored events up to a failure. Once open it stays as it is until a
// starting event clears it, so later failures do not overwrite the one that came first.
TEST_F(ConnectionHistoryTest, StartingClearsTheIncidentAndTheFirstFailureOpensIt) {
    add({event(300, GuardEvent::stopped), event(200, GuardEvent::healthFailed)});
    EXPECT_EQ(onDisk().incident.size(), 2u);
    // Starting drops the two-event incident from above. healthFailed then opens a new one from all
    // five events stored so far, including the two from before the start, and sessionLost finds it
    // open and reaches only the recent events.
    add({event(40, GuardEvent::starting), event(30, GuardEvent::connected), event(20, GuardEvent::healthFailed),
         event(10, GuardEvent::sessionLost)});
    // Cleared by starting, then the stored events up to and including healthFailed; sessionLost does not replace it.
    EXPECT_EQ(report(),
              "incidentBeforeRecovery:\n"
              "2026-03-01T11:55:00Z stopped\n"
              "2026-03-01T11:56:40Z healthFailed\n"
              "2026-03-01T11:59:20Z starting\n"
              "2026-03-01T11:59:30Z connected\n"
              "2026-03-01T11:59:40Z healthFailed\n"
              "recentConnectionEvents:\n"
              "2026-03-01T11:55:00Z stopped\n"
              "2026-03-01T11:56:40Z healthFailed\n"
              "2026-03-01T11:59:20Z starting\n"
              "2026-03-01T11:59:30Z connected\n"
              "2026-03-01T11:59:40Z healthFailed\n"
              "2026-03-01T11:59:50Z sessionLost");

    // An incident opened by interrupted keeps only the last 12 events.
    std::vector<DiagnosticEvent> many;
    // Without this starting event the incident opened by healthFailed would still be open, and
    // interrupted could not open another.
    many.push_back(event(1000, GuardEvent::starting));
    for (int i = 0; i < 20; ++i)
        many.push_back(event(900 - i, GuardEvent::wake));
    // Comes last in the call and is the newest event of all, so it has to be the last entry of the
    // shortened incident.
    many.push_back(event(5, GuardEvent::interrupted));
    add(many, noon);
    ConnectionRecord record = onDisk();
    ASSERT_EQ(record.incident.size(), 12u);
    EXPECT_EQ(record.incident.back().code, GuardEvent::interrupted);
}

TEST_F(ConnectionHistoryTest, TheStoreKeeps256EventsOfSevenDaysAndTheReportTheLast24) {
    std::vector<DiagnosticEvent> events;
    // Fills the store exactly to its limit, with events from 1000 down to 745 seconds before noon.
    for (int i = 0; i < 256; ++i)
        events.push_back(event(1000 - i, GuardEvent::wake));
    add(events);
    // The 257th event pushes out the one at 1000 seconds, which leaves the one at 999 in front.
    add({event(1, GuardEvent::connected)});
    ConnectionRecord record = onDisk();
    ASSERT_EQ(record.events.size(), 256u);
    EXPECT_EQ(record.events.front().time, noon.adding(-999)) << "the oldest dropped";
    std::string text = report();
    // The first heading has no line break before it; the second heading and each of the 24 events
    // have one, which makes 25. Wake and connected open no incident, so no lines are added there.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 24);
    // Nearly 7 days later only the newest is within the window of the report and, after the next write, of the file.
    const Date later = noon.adding(7 * day - 500);
    EXPECT_EQ(report(later), "incidentBeforeRecovery:\nrecentConnectionEvents:\n2026-03-01T11:59:59Z connected");
    add({{later, GuardEvent::stopped}}, later);
    EXPECT_EQ(onDisk().events,
              (std::vector<DiagnosticEvent>{event(1, GuardEvent::connected), {later, GuardEvent::stopped}}));
}

// A save of the attempt already stored needs a higher revision, and then either a changed last
// step or at least 15 seconds since the last save. Malformed attempts and saves dated before the
// stored one are ignored without an error.
TEST_F(ConnectionHistoryTest, AttemptSavesFollowTheRevisionAndRepeatRules) {
    save(attempt(firstID, 3), noon);
    const ino_t first = fixtures::inodeOf(file);
    struct Case {
        const char* name;
        AttemptSnapshot attempt;
        double after;  // seconds after the first save
        bool written;
    };
    // Its last step differs from the stored one in outcome, failed instead of ok, so the 15
    // seconds do not apply to it.
    AttemptSnapshot changedStep = attempt(firstID, 4, 2);
    changedStep.recent.back().outcome = TraceOutcome::failed;
    // The invalid attempts use revision 9 and come 100 seconds later, so neither the revision nor
    // the repeat rule would stop them. Only the defect itself can be the reason that nothing is
    // written.
    AttemptSnapshot negative = attempt(firstID, 9);
    negative.first->durationMs = -1;
    AttemptSnapshot noFirst = attempt(firstID, 9);
    noFirst.first.reset();
    // Each case is compared with the inode of the first save, so the one case that writes must
    // stay last. A written case further up would make the following ones fail.
    const std::vector<Case> cases = {
        {"same revision", attempt(firstID, 3), 100, false},
        {"lower revision", attempt(firstID, 2), 100, false},
        {"higher revision, 14 s later, same last step", attempt(firstID, 4), 14, false},
        {"no first event", noFirst, 100, false},
        {"negative first duration", negative, 100, false},
        {"25 recent events", attempt(firstID, 9, 25), 100, false},
        {"6 follow-up events", attempt(firstID, 9, 1, 6), 100, false},
        {"another attempt, earlier than the stored save", attempt(secondID, 1), -1, false},
        {"higher revision, 14 s later, changed last step", changedStep, 14, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        save(c.attempt, noon.adding(c.after));
        EXPECT_EQ(fixtures::inodeOf(file) != first, c.written);
    }
    const ino_t second = fixtures::inodeOf(file);
    AttemptSnapshot again = changedStep;
    again.revision = 5;
    save(again, noon.adding(14 + 15));  // the same last step, but 15 s after the last save: written
    EXPECT_NE(fixtures::inodeOf(file), second);
    // The revision is higher and the last step differs again, so only the time, which is not
    // finite, can keep this save out.
    save(attempt(firstID, 6, 2), Date(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(onDisk().attempt->revision, 5);
}

TEST_F(ConnectionHistoryTest, ANewAttemptBecomesTheIncidentOfTheNextForSevenDays) {
    AttemptSnapshot old = attempt(firstID, 3);
    save(old, noon);
    // Without an id to exclude, the latest attempt itself is the incident. With its own id
    // excluded, only an earlier attempt could be named, and there is none yet.
    EXPECT_EQ(incident(std::nullopt, noon), "previousIncident " + old.report());
    EXPECT_EQ(incident(old.id, noon), "") << "no previous attempt yet";

    AttemptSnapshot fresh = attempt(secondID, 1);
    // A different id moves the stored attempt to the previous place together with its save time.
    // Revisions are compared within one attempt only, so revision 1 is accepted here after
    // revision 3.
    save(fresh, noon.adding(60));
    ConnectionRecord record = onDisk();
    EXPECT_EQ(record.previousAttempt, old);
    EXPECT_EQ(record.previousUpdated, noon);
    EXPECT_EQ(record.updated, noon.adding(60));
    EXPECT_EQ(incident(fresh.id, noon.adding(60)), "previousIncident " + old.report());
    // Excluding an id that is not the latest one gives the latest attempt, not the previous.
    EXPECT_EQ(incident(old.id, noon.adding(60)), "previousIncident " + fresh.report());
    // The age counts from the previous attempt's own save at noon, not from the save that
    // displaced it. Exactly 7 days is still shown, one second more is not.
    EXPECT_EQ(incident(fresh.id, noon.adding(7 * day)), "previousIncident " + old.report());
    EXPECT_EQ(incident(fresh.id, noon.adding(7 * day + 1)), "");

    // A higher revision of the latest attempt does not push it into the previous place.
    save(attempt(secondID, 2, 2), noon.adding(120));
    EXPECT_EQ(onDisk().previousAttempt, old);
}

// Loading refuses more than 5 follow-up events; a save that stored them would have blocked the file for good.
TEST_F(ConnectionHistoryTest, AnAttemptOverTheFollowUpCapIsIgnoredAndTheFileStaysReadable) {
    // 24 recent and 5 follow-up events are the largest counts that are accepted, so this attempt
    // must survive both the save and the load after reopening.
    save(attempt(firstID, 1, 24, 5), noon);
    save(attempt(secondID, 1, 1, 6), noon.adding(60));
    // Forces the next call to read the file again. Without it the answers could come from memory
    // and would say nothing about whether the file can be loaded.
    reopen();
    add({event(-30, GuardEvent::connected)}, noon.adding(60));
    EXPECT_EQ(incident(std::nullopt, noon.adding(60)), "previousIncident " + attempt(firstID, 1, 24, 5).report());
    EXPECT_NE(report(noon.adding(60)).find("connected"), std::string::npos);
    EXPECT_EQ(onDisk().attempt->id, *Uuid::parse(firstID));
}

TEST_F(ConnectionHistoryTest, FilesThatAreNotPlainOrOverTheirCapsFailEveryOperation) {
    // These records are encoded directly and not saved through the history, which would not store
    // them. Each is one above its limit: 5 follow-up events, 12 incident events, 256 events.
    ConnectionRecord over;
    over.attempt = attempt(firstID, 1, 1, 6);
    ConnectionRecord tooManyIncident;
    tooManyIncident.incident.assign(13, event(1, GuardEvent::wake));
    ConnectionRecord tooManyEvents;
    tooManyEvents.events.assign(257, event(1, GuardEvent::wake));
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string expected;
    };
    const std::string size = "invalid:CONNECTION_HISTORY_SIZE";
    auto plant = [&](const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        fixtures::writeText(file, text);
    };
    const std::vector<Case> cases = {
        {"200,000 bytes", [&] { plant(R"({"events":[],"incident":[]})" + std::string(200'000, ' ')); }, size},
        {"a link",
         [&] {
             std::filesystem::create_directories(file.parent_path());
             std::filesystem::create_symlink("/dev/null", file);
         },
         size},
        {"6 follow-up events", [&] { plant(json::encode(over)); }, size},
        {"13 incident events", [&] { plant(json::encode(tooManyIncident)); }, size},
        {"257 events", [&] { plant(json::encode(tooManyEvents)); }, size},
        {"no incident key", [&] { plant(R"({"events":[]})"); }, "decode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(file.parent_path());
        // A history that has loaded once would not notice a file planted afterwards. Loading
        // happens at the first operation and not in at(), so the case can still be set up after
        // this call.
        reopen();
        c.make();
        // All four operations run against one history. A failed load must therefore not be
        // remembered as an empty history, or the second operation would succeed and could replace
        // the file.
        EXPECT_EQ(storeError(runtime, history->report(noon)), c.expected);
        EXPECT_EQ(storeError(runtime, history->add({event(1, GuardEvent::connected)}, noon)), c.expected);
        EXPECT_EQ(storeError(runtime, history->saveIncident(attempt(firstID, 1), noon)), c.expected);
        EXPECT_EQ(storeError(runtime, history->incident(std::nullopt, noon)), c.expected);
    }
}

TEST_F(ConnectionHistoryTest, AFailedWriteKeepsNewEventsButDropsTheAttempt) {
    EXPECT_EQ(report(), "incidentBeforeRecovery:\nrecentConnectionEvents:");  // loaded: no file yet
    // A regular file where the storage folder should be makes every write fail.
    fixtures::writeText(file.parent_path(), "blocker");
    // Errno 20 is ENOTDIR. The history has loaded already, so this error comes from the write and
    // not from reading.
    EXPECT_EQ(storeError(runtime, history->add({event(10, GuardEvent::connected)}, noon)), "errno:20");
    EXPECT_EQ(storeError(runtime, history->saveIncident(attempt(firstID, 1), noon)), "errno:20");
    // Clears the way, so that the next write can create the folder in its place.
    std::filesystem::remove(file.parent_path());

    EXPECT_EQ(incident(std::nullopt, noon), "") << "the attempt whose write failed is gone";
    add({event(5, GuardEvent::wake)});
    ASSERT_EQ(onDisk().events.size(), 2u) << "the event of the failed write went to disk with the next";
    EXPECT_EQ(onDisk().events[0].code, GuardEvent::connected);
}

TEST_F(ConnectionHistoryTest, OneHistoryPerFile) {
    // The folder x does not exist, so the two spellings of the path must be matched without it.
    // The fixture's pointer keeps the first history alive for the comparison.
    EXPECT_EQ(ConnectionHistory::at(runtime.executor(), scratch.path() / "x" / ".." / "storage" / file.filename()),
              history);
    EXPECT_NE(ConnectionHistory::at(runtime.executor(), scratch.path() / "other.json"), history);
}

}  // namespace
