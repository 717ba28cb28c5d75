/*
 * Checks DiagnosticJournal, which keeps the receipts of all owners in one JSON array on disk and
 * hands each owner only its own, newest first. Tests go through the public calls and then look at
 * the file itself, by content, mode, size or inode. Much of it concerns the two limits, 16
 * receipts and 65,536 bytes, which a save has to respect because a read refuses a file beyond
 * them. The last test runs saves in parallel to show that journals of one file share one object.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "MacSupport/Diagnostics/DiagnosticJournal.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "StoreTestSupport.hpp"
#include "Support/TemporaryDirectory.hpp"

using namespace tovek;
using fixtures::storeError;

namespace {

const std::string alice(64, 'a');
const std::string bob(64, 'b');

// The id is TVD- and 32 hexadecimal digits, 36 characters, which fits the buffer of 40 with its
// terminator. Receipts with the same n have the same id and therefore replace each other when
// saved.
DiagnosticReceipt receipt(int n, const std::string& owner, double created,
                          DiagnosticReceipt::State state = DiagnosticReceipt::State::local) {
    char id[40];
    std::snprintf(id, sizeof id, "TVD-%032x", n);
    DiagnosticReceipt r;
    r.id = id;
    r.owner = owner;
    r.hash = std::string(64, 'c');
    r.created = Date(created);
    r.state = state;
    return r;
}

std::vector<std::string> ids(const std::vector<DiagnosticReceipt>& receipts) {
    std::vector<std::string> out;
    // Shortens ids for readable comparisons. The digits are hexadecimal, so receipt 10 would read
    // as 000a.
    for (const auto& r : receipts)
        out.push_back(r.id.substr(4 + 28));  // the last four digits
    return out;
}

class DiagnosticJournalTest : public ::testing::Test {
protected:
    rt::Runtime runtime;
    testsupport::TemporaryDirectory scratch{"tv-journal"};
    std::filesystem::path file = scratch.path() / "storage" / "deep" / DiagnosticJournal::fileName;

    // Asks for the journal anew at every operation and keeps no pointer.
    std::shared_ptr<DiagnosticJournal> journal() { return DiagnosticJournal::at(runtime.executor(), file); }
    std::vector<DiagnosticReceipt> history(const std::string& owner) {
        return rt::blockOn(runtime, journal()->history(owner));
    }
    void save(const DiagnosticReceipt& r) { rt::blockOn(runtime, journal()->save(r)); }
    // Writes text to the journal's place without any of its checks, for files that the journal
    // itself would never produce.
    void plant(std::string_view text) {
        std::filesystem::create_directories(file.parent_path());
        fixtures::writeText(file, text);
    }
};

TEST_F(DiagnosticJournalTest, NoFileIsEmptyAndTheFirstSaveCreatesPrivateFolderAndFile) {
    EXPECT_TRUE(history(alice).empty());
    // Reading an absent journal leaves the disk alone; the folders appear only with the first
    // save.
    EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
    save(receipt(1, alice, 100));
    EXPECT_EQ(fixtures::modeOf(file.parent_path()), 0700);
    // Two folder levels are missing at the start, and the outer one must be as private as the
    // inner.
    EXPECT_EQ(fixtures::modeOf(file.parent_path().parent_path()), 0700);
    EXPECT_EQ(fixtures::modeOf(file), 0600);
    EXPECT_EQ(history(alice), std::vector{receipt(1, alice, 100)});
    // Compact JSON array, the date as seconds since 2001.
    EXPECT_EQ(fixtures::contentOf(file), R"([{"id":"TVD-00000000000000000000000000000001","owner":")" + alice +
                                             R"(","hash":")" + std::string(64, 'c') +
                                             R"(","created":100,"state":"local"}])");
}

// The private mode is for folders the journal creates. One that was there before belongs to
// someone else's choice and is left alone.
TEST_F(DiagnosticJournalTest, AnExistingFolderKeepsItsMode) {
    std::filesystem::create_directories(file.parent_path());
    ::chmod(file.parent_path().c_str(), 0750);
    save(receipt(1, alice, 100));
    EXPECT_EQ(fixtures::modeOf(file.parent_path()), 0750);
}

TEST_F(DiagnosticJournalTest, FilesThatAreNotPlainOrTooLargeAreRefusedBySizeOnReadAndSave) {
    const std::string one = json::encode(std::vector{receipt(1, alice, 1)});
    // Trailing blanks are valid after a JSON value, so this file differs from a good one in its
    // length only. One more blank makes it too large.
    std::string atLimit = one + std::string(DiagnosticJournal::maximumBytes - one.size(), ' ');
    // Small enough in bytes and valid one by one, so that only their number can be the reason for
    // the refusal.
    std::vector<DiagnosticReceipt> seventeen;
    for (int i = 0; i < 17; ++i)
        seventeen.push_back(receipt(i, alice, 100 - i));
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string expected;
    };
    const std::string size = "invalid:DIAGNOSTIC_HISTORY_SIZE";
    const std::vector<Case> cases = {
        {"exactly 65,536 bytes", [&] { plant(atLimit); }, "none"},
        {"65,537 bytes", [&] { plant(atLimit + " "); }, size},
        {"17 receipts", [&] { plant(json::encode(seventeen)); }, size},
        {"a link to a good file",
         [&] {
             std::filesystem::create_directories(file.parent_path());
             // The target is a valid journal. The refusal must therefore be about the link and not
             // about what it leads to.
             fixtures::writeText(scratch.path() / "good.json", one);
             std::filesystem::create_symlink(scratch.path() / "good.json", file);
         },
         size},
        {"a dangling link",
         [&] {
             std::filesystem::create_directories(file.parent_path());
             std::filesystem::create_symlink(scratch.path() / "nothing", file);
         },
         size},
        {"a FIFO",
         [&] {
             std::filesystem::create_directories(file.parent_path());
             // A plain blocking open of a FIFO for reading waits for a writer, and there is none
             // here. The journal has to refuse it without waiting, or the test would hang.
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         },
         size},
        {"a directory", [&] { std::filesystem::create_directories(file); }, size},
        {"not JSON", [&] { plant("[{"); }, "decode"},
        {"a receipt with a bad id",
         [&] {
             plant(R"([{"id":"TVD-1","owner":")" + alice + R"(","hash":")" + std::string(64, 'c') +
                   R"(","created":1,"state":"local"}])");
         },
         "invalidProfile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases leave files, links, a FIFO or a directory at the same path, so the whole
        // folder is cleared before each one.
        std::filesystem::remove_all(scratch.path());
        std::filesystem::create_directories(scratch.path());
        c.make();
        EXPECT_EQ(storeError(runtime, journal()->history(alice)), c.expected);
        const ino_t before = fixtures::inodeOf(file);
        // Saving reads the existing file first, so it fails with the same error as reading. The
        // file of exactly 65,536 bytes accepts the save, since the blanks that filled it are not
        // part of the receipts.
        EXPECT_EQ(storeError(runtime, journal()->save(receipt(99, alice, 500))), c.expected);
        if (c.expected != "none") {
            EXPECT_EQ(fixtures::inodeOf(file), before) << "a refused file is never replaced";
        }
    }
}

// The new receipt is checked before the file is touched, so the good receipt stored earlier stays
// in the same inode.
TEST_F(DiagnosticJournalTest, AnInvalidNewReceiptChangesNothing) {
    save(receipt(1, alice, 100));
    const ino_t before = fixtures::inodeOf(file);
    DiagnosticReceipt bad = receipt(2, alice, 200, DiagnosticReceipt::State::received);  // received without server id
    EXPECT_EQ(storeError(runtime, journal()->save(bad)), "invalidProfile");
    EXPECT_EQ(fixtures::inodeOf(file), before);
}

TEST_F(DiagnosticJournalTest, SavingReplacesByIdKeepsSixteenNewestAndSortsStably) {
    save(receipt(1, alice, 100));
    // The replacement goes by id alone. The new version wins although its creation time is the
    // earlier one.
    save(receipt(1, alice, 50));  // same id, other time: replaced
    EXPECT_EQ(ids(history(alice)), std::vector<std::string>{"0001"});
    EXPECT_EQ(history(alice)[0].created, Date(50));

    // Equal creation times: the one saved later comes after the stored one.
    save(receipt(2, alice, 50));
    EXPECT_EQ(ids(history(alice)), (std::vector<std::string>{"0001", "0002"}));

    // Fill to 16 with bob's newer receipts, then one more: the oldest falls out, whoever owns it; of the two equally
    // old ones, the one that sorts last (0002, appended after 0001).
    for (int i = 3; i <= 16; ++i)
        save(receipt(i, bob, 100 + i));
    EXPECT_EQ(history(alice).size(), 2u);
    // The limit counts the receipts of all owners together: 2 of alice and 14 of bob make 16. The
    // 17th pushes out 0002, so a save by bob costs alice a receipt, and bob has 15.
    save(receipt(17, bob, 300));
    EXPECT_EQ(ids(history(alice)), std::vector<std::string>{"0001"});
    EXPECT_EQ(history(bob).size(), 15u);
    EXPECT_EQ(history(bob).front().id, receipt(17, bob, 0).id);
    EXPECT_TRUE(history(std::string(64, 'e')).empty());
}

// The change from sending to unconfirmed happens on reading. A save reads the stored receipts,
// adds the new one unchanged and writes them all, so old sending receipts are converted on disk
// while the new one keeps its state.
TEST_F(DiagnosticJournalTest, SendingReadsAsUnconfirmedAndIsRewrittenSoButANewSendingStays) {
    save(receipt(1, alice, 100, DiagnosticReceipt::State::sending));
    EXPECT_NE(fixtures::contentOf(file).find(R"("state":"sending")"), std::string::npos);
    EXPECT_EQ(history(alice)[0].state, DiagnosticReceipt::State::unconfirmed);
    save(receipt(2, alice, 200, DiagnosticReceipt::State::sending));
    auto stored = json::decode<std::vector<DiagnosticReceipt>>(fixtures::contentOf(file));
    ASSERT_EQ(stored.size(), 2u);
    // The array is stored newest first, so index 0 is receipt 2, created at 200.
    EXPECT_EQ(stored[0].state, DiagnosticReceipt::State::sending);
    EXPECT_EQ(stored[1].state, DiagnosticReceipt::State::unconfirmed);
}

// Nothing bounds a receipt's cause label or ticket number, so sixteen receipts could outgrow what reading accepts.
TEST_F(DiagnosticJournalTest, LongReceiptsPushOutOlderOnesInsteadOfBlockingTheJournal) {
    for (int i = 1; i <= 16; ++i) {
        DiagnosticReceipt r = receipt(i, i % 2 ? alice : bob, 100 + i);
        // Label, ticket number, id, owner and hash alone come to 5000 + 60 + 36 + 64 + 64 = 5,224
        // bytes. Thirteen such receipts would need at least 67,912 bytes, more than the 65,536
        // allowed, so 12 remain: numbers 5 to 16.
        r.uploadCause = TraceCause{TraceDomain::generic, std::nullopt, std::string(5000, 'L')};
        r.ticketNo = std::string(60, 'T');
        save(r);
        // Checked after every save and not just at the end, because each intermediate file must be
        // readable for the next save to work.
        EXPECT_LE(std::filesystem::file_size(file), DiagnosticJournal::maximumBytes);
    }
    std::vector<DiagnosticReceipt> all = history(alice);
    for (const auto& r : history(bob))
        all.push_back(r);
    EXPECT_EQ(all.size(), 12u);  // 16 would take about 80,000 bytes
    EXPECT_EQ(history(bob).front().id, receipt(16, bob, 0).id);
    EXPECT_EQ(history(alice).back().id, receipt(5, alice, 0).id) << "the oldest went first";
    save(receipt(17, alice, 1));  // older than every other: still stored, the others make room
    EXPECT_EQ(history(alice).back().id, receipt(17, alice, 0).id);

    // One receipt that can never fit is refused and nothing is written.
    const ino_t before = fixtures::inodeOf(file);
    DiagnosticReceipt huge = receipt(18, alice, 500);
    // The label alone is longer than the largest file, so dropping all other receipts would not
    // help. The save must fail before it removes any of them.
    huge.uploadCause = TraceCause{TraceDomain::generic, std::nullopt, std::string(70'000, 'L')};
    EXPECT_EQ(storeError(runtime, journal()->save(huge)), "invalid:DIAGNOSTIC_HISTORY_SIZE");
    EXPECT_EQ(fixtures::inodeOf(file), before);
}

// Journals are made per operation; one per file in the process keeps their saves from overlapping.
TEST(DiagnosticJournal, OneJournalPerFileKeepsConcurrentSavesApart) {
    // Several threads let the saves below really overlap.
    rt::Runtime runtime({.ioThreads = 4});
    testsupport::TemporaryDirectory scratch{"tv-journal"};
    const auto file = scratch.path() / DiagnosticJournal::fileName;
    auto a = DiagnosticJournal::at(runtime.executor(), file);
    EXPECT_EQ(DiagnosticJournal::at(runtime.executor(), scratch.path() / "." / DiagnosticJournal::fileName), a);
    // Releases the test's own pointer, so that the saves below are not held together by it and
    // depend on what at() returns to each of them.
    a.reset();

    std::vector<rt::Task<void>> saves;
    for (int i = 0; i < 16; ++i) {
        // The captures of a coroutine lambda live in the lambda object and not in the coroutine,
        // so the lambda itself is handed to spawn, not the result of calling it here. The index is
        // copied because the loop goes on while the task runs.
        auto work = [&runtime, file, i]() -> rt::Awaitable<void> {
            co_await DiagnosticJournal::at(runtime.executor(), file)->save(receipt(i, alice, i));
        };
        saves.push_back(rt::spawn(runtime.executor(), std::move(work)));
    }
    // All saves must have finished before the journal is read.
    for (auto& save : saves)
        rt::blockOn(runtime, save.value());
    // Sixteen is also the most a journal keeps, so the limit removes none of them. A smaller
    // number would mean that one save had overwritten another's result.
    EXPECT_EQ(rt::blockOn(runtime, DiagnosticJournal::at(runtime.executor(), file)->history(alice)).size(), 16u);
}

}  // namespace
