// Temporary exits through the store: orders (buy with its progress texts and poll, renew, the order journal's
// keys, the local lease cache) and lease use (the switch with its exit check and way back, the leave, the
// lease's end on the continuous clock, a renewal's later end, a core that refuses the exit's plan). The tunnel
// controller is the real one over the scripted core client; the control API is scripted, and its request log is
// what the service would have seen.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Errors/OperationFailure.hpp"
#include "GuardDomain/Orders/LocalTemporaryCatalog.hpp"
#include "GuardDomain/Plan/TemporaryGateway.hpp"
#include "GuardDomain/Settings/HostContext.hpp"
#include "GuardDomain/Vault/SecureStore.hpp"
#include "MacApp/Errors/StoreErrorText.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "Platform/Encoding/InternetDate.hpp"
#include "StoreRig.hpp"

namespace tovek::storetest {
namespace {

using namespace std::chrono_literals;
using controllertest::Command;
using controllertest::Outcome;

// The bench signs in with this account and cache() seals catalogues for it. The two must match for
// the store to accept a cached catalogue as its own.
const std::string owner = "user@example.com";

// A small tmpfs, mounted in a mount namespace of this test process's own, that the test fills up: the vault on it
// still reads its records, yet can write none.
struct SmallDisk {
    std::filesystem::path folder;
    // Stays false when the process may not create a namespace or mount. Tests must look at it and
    // skip, because the folder is then an ordinary directory that fill() would not fill at 256 KB.
    bool mounted = false;
    SmallDisk() {
        // A modifiable string, because mkdtemp() writes the final name over the X characters in
        // place.
        std::string name = "/tmp/tv-disk-XXXXXX";
        folder = ::mkdtemp(name.data());
        // The order is essential: first an own mount namespace, then private propagation for the
        // whole tree, and only then the tmpfs. Without the second step the mount could spread to
        // the namespace this one was copied from. The chain stops at the first refusal.
        mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0;
    }
    ~SmallDisk() {
        // A lazy unmount succeeds even while a file on the disk is still open. It comes before
        // remove_all(), which then deletes the plain directory underneath.
        if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
        std::filesystem::remove_all(folder);
    }
    void fill() const {
        int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(4096, 'x');
        // Writes blocks of 4096 bytes until write() stops making progress, which on the tmpfs
        // happens when its 256 KB are used up. Files already there stay readable.
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    // Deleting the filler gives back the space, so the next write to the vault on this disk can
    // succeed.
    void clear() const { std::filesystem::remove(folder / "filler"); }
};

std::string end(Date date) { return encoding::formatInternetDate(date); }

// A reply of the listing: the envelope around a catalogue of `leases` and `operations`.
Bytes listing(const std::vector<TemporaryCatalog::Item>& leases, const std::string& operations = "[]") {
    TemporaryCatalog catalog;
    catalog.balanceCny = "10.00";
    catalog.supplyConfigured = true;
    catalog.leases = leases;
    // The catalogue is turned into a JSON object first, so that rows written by hand as JSON text
    // can be put in as its operations.
    boost::json::object data = json::toValue(catalog).as_object();
    data["operations"] = json::parse(operations);
    boost::json::object envelope{{"success", true}};
    envelope["data"] = std::move(data);
    return toBytes(json::serialize(envelope));
}

// Builds a listing with one operation per state, all under the same request key. The states
// SUBMITTED and RESERVED give rows o0 and o1, both with quantity 2, as items 0 and 1. That is how
// an order for two addresses reports each of them separately.
Bytes progress(const std::string& key, std::vector<std::string> states) {
    std::string operations = "[";
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (i) operations += ",";
        operations += R"({"id":"o)" + std::to_string(i) + R"(","state":")" + states[i] +
                      R"(","createdAt":"2026-01-01T00:00:00.000Z","quantity":)" + std::to_string(states.size()) +
                      R"(,"item":)" + std::to_string(i) + R"(,"requestKey":")" + key + "\"}";
    }
    return listing({}, operations + "]");
}

// A signed-in store connected through "hk-1", with the parts of the service and the core at hand.
struct TemporaryBench {
    StoreRig rig;
    std::shared_ptr<GuardStore> store;
    // Keeps a handle to each operation started through run(), so that the destructor can cancel
    // those a test left waiting.
    std::vector<rt::Task<void>> running;
    std::vector<std::string> messages;  // temporaryPurchaseMessage as published
    // The identifier under which the core reports and receives the line "hk-1". It differs from
    // the line's own id, which the selection uses.
    std::string hk = GuardStore::opaqueID(line("hk-1"));

    explicit TemporaryBench(std::optional<std::filesystem::path> vault = std::nullopt) {
        // Must happen before make(), so that the store opens its vault in the given folder.
        if (vault) rig.vaultFolder = *vault;
        store = rig.make();
        // Lines and account are put in place directly, without a sync, so the API's log holds no
        // requests when a test begins.
        GuardStoreInspector inspector(*store);
        inspector.setEndpoints({line("hk-1"), line("jp-1")});
        inspector.signIn(owner);
        store->setMode(RoutingMode::global);
        store->setSelection("hk-1");
        // Records each published text at the moment of the change. A later look at the field would
        // show the last one only.
        store->addObserver([this](StoreField field) {
            if (field == StoreField::temporaryPurchaseMessage) messages.push_back(store->temporaryPurchaseMessage());
        });
        // The fallback answers status requests for which nothing is scripted, so the regular polls
        // keep confirming the line. Both replies must be in place before toggle() makes the core
        // start.
        rig.core->fallbacks[Command::status] = onLine(hk);
        rig.core->script(Command::start, onLine(hk));
        run(store->toggle());
    }
    // Ends whatever a test left open, in an order that lets each coroutine finish: outstanding
    // requests fail, held core replies are abandoned, tasks are cancelled. The final settle() runs
    // them to their end while the store and the bench they refer to still exist.
    ~TemporaryBench() {
        for (auto& call : rig.api->temporaryCalls)
            if (!call.answer.isCompleted()) call.answer.fail(rt::CancellationError());
        rig.core->abandonHeld();
        for (auto& task : running)
            task.cancel();
        rig.settle();
    }
    // Starts the operation and runs it as far as it gets without outside help. A task that is
    // unfinished on return is waiting for a reply or for the clock.
    rt::Task<void> run(rt::Awaitable<void> op) {
        running.push_back(rt::spawn(rig.runtime.executor(), std::move(op)));
        rig.settle();
        return running.back();
    }
    // The failure a finished operation ended with, none for success.
    static std::exception_ptr failureOf(const rt::Task<void>& task) {
        // An unfinished task fails the test here and yields null, so error() is not asked of an
        // operation that has no outcome yet.
        EXPECT_TRUE(task.isFinished());
        return task.isFinished() ? task.error() : nullptr;
    }
    // The newest request, which is the one a test normally has to answer. At least one must have
    // been sent.
    ScriptedAPI::TemporaryCall& lastCall() { return rig.api->temporaryCalls.back(); }
    void answer(Bytes body) {
        lastCall().answer.resume(std::move(body));
        rig.settle();
    }
    void fail(std::exception_ptr error) {
        lastCall().answer.fail(std::move(error));
        rig.settle();
    }
    std::size_t calls(std::string_view method) const {
        return static_cast<std::size_t>(std::count_if(rig.api->temporaryCalls.begin(), rig.api->temporaryCalls.end(),
                                                      [&](const auto& call) { return call.method == method; }));
    }
    Date now() const { return Date::fromTimePoint(rig.clock->wallNow()); }
    // Writes a catalogue straight to the vault, as an earlier listing would have left it. A second
    // call replaces the first, which tests use to swap the leases.
    void cache(const std::vector<TemporaryCatalog::Item>& leases) {
        TemporaryCatalog catalog;
        catalog.balanceCny = "1";
        catalog.leases = leases;
        LocalTemporaryCatalog::save(catalog, owner, rig.vaultFolder);
    }
    std::optional<std::filesystem::path> vaultFile(std::string_view record) const {
        // Looks through the whole vault folder by file name, so callers need not know in which
        // subfolder a record is kept.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(rig.vaultFolder)) {
            if (entry.path().filename() == std::string(record) + ".sealed") return entry.path();
        }
        return std::nullopt;
    }
};

// The text a GuardError::server carries (shown inside its description), else the failure's user text.
std::string textOf(const std::exception_ptr& error) {
    try {
        // Rethrowing a null exception_ptr is undefined, so success has to be kept out. It falls
        // through to userText(), as do the failures that are not server errors.
        if (error) std::rethrow_exception(error);
    } catch (const GuardError& guard) {
        if (guard.kind() == GuardError::Kind::server) return guard.payload();
    } catch (...) {
    }
    return userText(error);
}

// ---- Orders ----

TEST(TemporaryOrders, APurchaseShowsItsTextsInOrderAndPollsEveryTwoSecondsUntilDelivered) {
    // The purchase is driven through one submission and four polls, each of which has to change
    // the published text exactly once.
    TemporaryBench b;
    auto buy = b.run(b.store->temporaryBuy(2, "HK"));
    ASSERT_EQ(b.rig.api->temporaryCalls.size(), 1u);
    const auto& order = b.lastCall();
    EXPECT_EQ(order.method, "POST");
    EXPECT_EQ(order.field("action"), "buy");
    EXPECT_EQ(order.field("front"), "secret");
    EXPECT_EQ(order.field("quantity"), "2");
    EXPECT_EQ(order.field("region"), "HK");
    // Copied out, because the polls add further requests and the progress replies below have to
    // carry this order's key.
    const std::string key = order.field("key");
    EXPECT_EQ(key.size(), 36u);
    EXPECT_TRUE(b.store->temporaryPurchaseInProgress());

    // Accepts the order without saying anything about delivery, so the purchase has to go on by
    // polling the listing.
    b.answer(toBytes(R"({"success":true})"));
    b.rig.advance(1999ms);
    EXPECT_EQ(b.calls("GET"), 0u) << "the poll waits 2 s";
    b.rig.advance(1ms);
    ASSERT_EQ(b.calls("GET"), 1u);
    EXPECT_EQ(b.lastCall().query, (StoreAPI::Pairs{{"localConnections", "1"}}));
    // The two addresses are in different states. The row that has come further decides the text:
    // with one RESERVED the user reads that the exit is being verified.
    b.answer(progress(key, {"SUBMITTED", "RESERVED"}));
    b.rig.advance(2s);
    // A reply that does not decode counts as a failed look at the progress, not as a failed
    // purchase: the text changes and the next poll still comes 2 s later.
    b.answer(toBytes(R"({"success":true,"data":{"leases":"not a catalogue"}})"));
    b.rig.advance(2s);
    // Both rows are delivered, but under another key. They must not end this purchase; with no row
    // of its own the order counts as accepted and waiting.
    b.answer(progress("another order", {"DELIVERED", "DELIVERED"}));
    b.rig.advance(2s);
    // Both rows of the right key are delivered, which finishes the purchase. The number 2 in the
    // closing text matches the ordered quantity.
    b.answer(progress(key, {"DELIVERED", "DELIVERED"}));
    EXPECT_TRUE(buy.isFinished());
    EXPECT_FALSE(TemporaryBench::failureOf(buy));
    EXPECT_FALSE(b.store->temporaryPurchaseInProgress());
    EXPECT_EQ(b.messages, (std::vector<std::string>{
                              "正在提交订单…",
                              "订单已受理，余额已预留，正在等待分配 IP。无需再次购买。",
                              "正在验证出口 IP。",
                              "订单已受理，暂时无法查询进度，正在重试。",
                              "订单已受理，正在等待分配 IP。无需再次购买。",
                              "购买成功，已交付 2 个 IP。可在「我的临时 IP」中使用。",
                          }));
    b.rig.advance(10s);
    EXPECT_EQ(b.calls("GET"), 4u) << "a finished purchase polls no more";
}

// The order never gets beyond SUBMITTED, so only the time limit can end it, and it ends as a
// success without an error.
TEST(TemporaryOrders, APurchaseNotDeliveredIn600SecondsEndsWithTheStillProcessingText) {
    TemporaryBench b;
    auto buy = b.run(b.store->temporaryBuy(1, "HK"));
    const std::string key = b.lastCall().field("key");
    b.answer(toBytes(R"({"success":true})"));
    // The bound of 400 rounds, 800 s, makes a purchase that never ends fail the assertion below
    // instead of hanging the test.
    for (int i = 0; i < 400 && !buy.isFinished(); ++i) {
        b.rig.advance(2s);
        // Answers a poll only if one is outstanding, since the last step may end the purchase
        // without a new request. With one poll each 2 s, 600 s give the 300 calls expected below.
        if (!buy.isFinished() && !b.lastCall().answer.isCompleted()) b.answer(progress(key, {"SUBMITTED"}));
    }
    ASSERT_TRUE(buy.isFinished());
    EXPECT_FALSE(TemporaryBench::failureOf(buy));
    EXPECT_EQ(b.calls("GET"), 300u);
    EXPECT_EQ(b.store->temporaryPurchaseMessage(), "订单仍在处理，可在最近订单明细查看；交付后可点「使用此 IP」。");
    EXPECT_FALSE(b.store->temporaryPurchaseInProgress());
}

TEST(TemporaryOrders, RefusalsAndEndingsOfAPurchase) {
    {  // a second buy while one runs is refused and leaves the first one's text alone
        TemporaryBench b;
        b.run(b.store->temporaryBuy(1, "HK"));
        // Refused while the first buy waits for its reply. The request count of 1 and the
        // unchanged text show that the refusal comes before anything is reserved, sent or
        // published.
        auto second = b.run(b.store->temporaryBuy(1, "HK"));
        EXPECT_THROW(std::rethrow_exception(TemporaryBench::failureOf(second)), GuardError);
        EXPECT_EQ(b.rig.api->temporaryCalls.size(), 1u);
        EXPECT_EQ(b.store->temporaryPurchaseMessage(), "正在提交订单…");
    }
    {  // a sign-out during the poll's sleep ends it with the cancellation and no text
        TemporaryBench b;
        auto buy = b.run(b.store->temporaryBuy(1, "HK"));
        b.answer(toBytes(R"({"success":true})"));
        // The order has been accepted and the purchase sleeps before its first poll. The session
        // check after the sleep has to stop it, hence no GET at all.
        GuardStoreInspector(*b.store).renewSession();
        // Counted after the session change, so a text published by the purchase when it wakes
        // would show up as a difference.
        const auto shown = b.messages.size();
        b.rig.advance(2s);
        EXPECT_TRUE(OperationFailure::isCancellation(TemporaryBench::failureOf(buy)));
        EXPECT_EQ(b.calls("GET"), 0u);
        EXPECT_EQ(b.messages.size(), shown);
    }
    {  // no fronting line: not connected through a catalogue line
        TemporaryBench b;
        // Takes the tunnel down, leaving no connected line for an order to name as its front.
        // Buying and renewing both stop before they publish a text or send a request.
        b.run(b.store->tunnel()->stopRecovery());
        auto buy = b.run(b.store->temporaryBuy(1, "HK"));
        auto renew = b.run(b.store->renewTemporary("L1"));
        EXPECT_THROW(std::rethrow_exception(TemporaryBench::failureOf(buy)), GuardError);
        EXPECT_THROW(std::rethrow_exception(TemporaryBench::failureOf(renew)), GuardError);
        EXPECT_TRUE(b.rig.api->temporaryCalls.empty());
        EXPECT_TRUE(b.messages.empty());
    }
}

// One account's identical order keeps its key until a request with it was accepted.
TEST(TemporaryOrders, OrderKeysAreReusedUntilAccepted) {
    TemporaryBench b;
    // Places one order and returns the key it was sent with. With a body in accept the service
    // takes the order; without one the request fails as if the network had dropped it.
    auto keyOf = [&](rt::Awaitable<void> op, std::optional<Bytes> accept) {
        auto task = b.run(std::move(op));
        std::string key = b.lastCall().field("key");
        if (accept) {
            b.answer(*accept);
        } else {
            b.fail(std::make_exception_ptr(GuardError::server("NETWORK")));
        }
        // An accepted buy would go on polling and make the next one fail as a second purchase.
        // Cancelling ends it without touching the key, which was settled by the reply.
        task.cancel();
        b.rig.settle();
        return key;
    };
    const auto accepted = std::optional<Bytes>(toBytes(R"({"success":true})"));
    const std::string lost = keyOf(b.store->temporaryBuy(1, "HK"), std::nullopt);
    // Sends the key of the lost request again, so the service can recognise a retry if the first
    // one did reach it. This time it is accepted, which frees the key for the next order.
    EXPECT_EQ(keyOf(b.store->temporaryBuy(1, "HK"), accepted), lost) << "the retry after a failure is the same order";
    const std::string fresh = keyOf(b.store->temporaryBuy(1, "HK"), accepted);
    EXPECT_NE(fresh, lost) << "an accepted order frees its key";
    // Region and quantity are both part of what makes an order identical. Changing either one
    // gives a key of its own, while the other entries stay in the journal.
    const std::string otherRegion = keyOf(b.store->temporaryBuy(1, "JP"), std::nullopt);
    const std::string otherQuantity = keyOf(b.store->temporaryBuy(2, "HK"), std::nullopt);
    EXPECT_NE(otherRegion, otherQuantity);
    EXPECT_NE(otherRegion, fresh);
    // Renewals follow the same rule with the lease as their identity: lost, sent again with the
    // same key, accepted, then a fresh key.
    const std::string renewal = keyOf(b.store->renewTemporary("L1"), std::nullopt);
    EXPECT_EQ(b.lastCall().field("action"), "renew");
    EXPECT_EQ(b.lastCall().field("leaseId"), "L1");
    EXPECT_EQ(keyOf(b.store->renewTemporary("L1"), accepted), renewal);
    EXPECT_NE(keyOf(b.store->renewTemporary("L1"), accepted), renewal);
}

// A buy the service accepted frees its key even when the session changed meanwhile: the journal is the account's,
// and the next sign-in's identical order would otherwise send the old key and never happen.
TEST(TemporaryOrders, AnAcceptedBuyIsAcknowledgedBeforeTheSessionCheck) {
    TemporaryBench b;
    auto buy = b.run(b.store->temporaryBuy(1, "HK"));
    const std::string first = b.lastCall().field("key");
    GuardStoreInspector(*b.store).renewSession();  // signed out and in again while the request ran
    b.answer(toBytes(R"({"success":true})"));
    // The reply is a success, yet the purchase ends as cancelled because its session is gone. The
    // key must have been freed before that check, which the second purchase below proves.
    EXPECT_TRUE(OperationFailure::isCancellation(TemporaryBench::failureOf(buy)));
    EXPECT_EQ(b.store->temporaryPurchaseMessage(), "正在提交订单…") << "the old session's purchase says nothing";

    // renewSession() in the inspector leaves this flag set, and the next buy would be refused as a
    // second purchase while it is.
    GuardStoreInspector(*b.store).setPurchaseInProgress(false);  // what the session's reset does
    b.run(b.store->temporaryBuy(1, "HK"));
    EXPECT_NE(b.lastCall().field("key"), first) << "the new purchase is a new order";
}

// An accepted token whose acknowledgement failed is never sent again: the next reservation frees it first (or
// throws the vault's error and sends nothing), then takes a fresh one. Buys and renewals alike.
TEST(TemporaryOrders, ATokenAcceptedButNotAcknowledgedIsNeverSentAgain) {
    struct Case {
        const char* what;
        // Builds the order on demand, because the same one is placed three times: accepted,
        // blocked, and sent anew.
        std::function<rt::Awaitable<void>(GuardStore&)> order;
    };
    const std::vector<Case> cases{
        {"buy", [](GuardStore& s) { return s.temporaryBuy(1, "HK"); }},
        {"renew", [](GuardStore& s) { return s.renewTemporary("L1"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SmallDisk disk;
        if (!disk.mounted) GTEST_SKIP() << "no mount namespace for the small disk";
        // Constructed after the disk and therefore destroyed before it, so the store is finished
        // with its vault when the disk is unmounted.
        TemporaryBench b(disk.folder / "vault");
        // Another order whose request was lost keeps its entry, so freeing the next one rewrites the record.
        auto lost = b.run(b.store->temporaryBuy(3, "JP"));
        b.fail(std::make_exception_ptr(GuardError::server("NETWORK")));
        // Starts the log afresh, so the counts below cover the order under test and not the lost
        // one.
        b.rig.api->temporaryCalls.clear();
        auto first = b.run(c.order(*b.store));
        const std::string key = b.lastCall().field("key");
        disk.fill();  // the disk fills while the request runs: the record still reads, nothing can be written
        b.answer(toBytes(R"({"success":true})"));
        // The service accepted the order, but the operation still fails, because the journal could
        // not record the acceptance on the full disk.
        ASSERT_TRUE(TemporaryBench::failureOf(first));

        auto blocked = b.run(c.order(*b.store));
        EXPECT_TRUE(TemporaryBench::failureOf(blocked)) << "the vault's error";
        // The one request is the first attempt. The journal still knows that its token was
        // accepted and has to free it before it may reserve another, so the full disk stops the
        // order before it is sent.
        EXPECT_EQ(b.rig.api->temporaryCalls.size(), 1u) << "nothing is sent while the token cannot be freed";

        disk.clear();
        // With space available the reservation first frees the accepted token, then stores a fresh
        // one, and only then is the request sent.
        b.run(c.order(*b.store));
        ASSERT_EQ(b.rig.api->temporaryCalls.size(), 2u);
        EXPECT_NE(b.lastCall().field("key"), key) << "the accepted token went out again";
        // An empty key would satisfy the inequality above as well, so it is ruled out separately.
        EXPECT_FALSE(b.lastCall().field("key").empty());
    }
}

TEST(TemporaryOrders, TheListingSavesTheCatalogueOrderedAndClearedAndRemovalRewritesIt) {
    TemporaryBench b;
    const Date now = b.now();
    auto previous = lease("kept", now.adding(3600));
    // Two hours back, set in the cached copy alone. The listing below is built without it, so
    // finding it afterwards means that the two copies were merged.
    previous.purchasedAt = now.adding(-7200);
    b.cache({previous});
    // A coroutine around the call drops its result, which makes it fit run(). The bench is passed
    // as a parameter because a capture would be gone once the closure is.
    auto listed = b.run(
        [](TemporaryBench& b) -> rt::Awaitable<void> { co_await b.store->temporaryProxyRequest(std::nullopt); }(b));
    // The leases end 1 s ago, in an hour and in a minute. The first is still listed with its
    // connection, so the store itself has to notice that it is over.
    b.answer(listing({lease("ended", now.adding(-1)), lease("kept", now.adding(3600)), lease("new", now.adding(60))}));
    ASSERT_FALSE(TemporaryBench::failureOf(listed));
    auto cached = b.store->savedTemporaryCatalog();
    ASSERT_TRUE(cached);
    ASSERT_EQ(cached->leases.size(), 3u);
    const auto& kept =
        *std::find_if(cached->leases.begin(), cached->leases.end(), [](const auto& l) { return l.id == "kept"; });
    EXPECT_EQ(kept.purchasedAt, previous.purchasedAt) << "the earlier copy's purchase time survives";
    const auto& ended =
        *std::find_if(cached->leases.begin(), cached->leases.end(), [](const auto& l) { return l.id == "ended"; });
    // An ended lease stays in the cache as a record, but is marked expired and loses its
    // connection data, so no credentials remain for it on disk.
    EXPECT_EQ(ended.state, "expired");
    EXPECT_FALSE(ended.connection);

    auto removed =
        b.run([](TemporaryBench& b) -> rt::Awaitable<void> { co_await b.store->temporaryProxyRequest("kept"); }(b));
    EXPECT_EQ(b.lastCall().method, "DELETE");
    EXPECT_EQ(b.lastCall().field("id"), "kept");
    // The reply carries no new listing. The store therefore has to take the lease out of its own
    // cached copy, which leaves 2 of the 3.
    b.answer(toBytes(R"({"success":true})"));
    ASSERT_FALSE(TemporaryBench::failureOf(removed));
    cached = b.store->savedTemporaryCatalog();
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->leases.size(), 2u);
    for (const auto& l : cached->leases)
        EXPECT_NE(l.id, "kept");
}

// A cache record that does not open or decode is no cached catalogue: listings and removals go on, and the
// listing's save replaces it.
TEST(TemporaryOrders, ACacheRecordThatDoesNotOpenOrDecodeIsReplacedByTheNextListing) {
    struct Case {
        const char* what;
        std::function<void(TemporaryBench&)> spoil;
    };
    const std::vector<Case> cases{
        {"sealed, not an envelope",
         [](TemporaryBench& b) {
             // The record is sealed correctly and opens, but its content has the owner alone and
             // no catalogue, so reading it fails at decoding.
             SecureStore::write(toBytes(R"({"owner":"user@example.com"})"), LocalTemporaryCatalog::vaultRecord,
                                b.rig.vaultFolder);
         }},
        {"damaged",
         [](TemporaryBench& b) {
             b.cache({lease("old", b.now().adding(60))});
             auto file = b.vaultFile(LocalTemporaryCatalog::vaultRecord);
             ASSERT_TRUE(file);
             // Opened for reading and writing, which keeps the length and the other bytes. Opened
             // for writing alone, the stream would truncate the file and test an empty record
             // instead of a damaged one.
             std::fstream bytes(*file, std::ios::in | std::ios::out | std::ios::binary);
             bytes.seekp(20);
             bytes.put('\x5a');
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryBench b;
        c.spoil(b);
        // An unreadable record reads as "nothing cached" and does not throw, so callers can carry
        // on without handling a vault error.
        EXPECT_EQ(b.store->savedTemporaryCatalog(), std::nullopt);

        auto removed =
            b.run([](TemporaryBench& b) -> rt::Awaitable<void> { co_await b.store->temporaryProxyRequest("old"); }(b));
        // The removal finds no readable cache to rewrite. It must still succeed, because the
        // service has already deleted the lease.
        b.answer(toBytes(R"({"success":true})"));
        EXPECT_FALSE(TemporaryBench::failureOf(removed)) << "the service removed it; that is no failure";

        auto listed = b.run(
            [](TemporaryBench& b) -> rt::Awaitable<void> { co_await b.store->temporaryProxyRequest(std::nullopt); }(b));
        // The save has nothing to merge with, so the cache afterwards holds exactly the one lease
        // of this listing.
        b.answer(listing({lease("fresh", b.now().adding(60))}));
        EXPECT_FALSE(TemporaryBench::failureOf(listed));
        auto cached = b.store->savedTemporaryCatalog();
        ASSERT_TRUE(cached);
        ASSERT_EQ(cached->leases.size(), 1u);
        EXPECT_EQ(cached->leases[0].id, "fresh");
    }
}

// ---- Lease use ----

struct LeaseBench : TemporaryBench {
    std::string exitL1 = GuardStore::temporaryCandidateID("L1");
    std::string exitL2 = GuardStore::temporaryCandidateID("L2");
    // Can use now() here because the base class, with its clock, is complete before the members of
    // this struct are initialised.
    Date until = now().adding(3600);

    // Both leases are cached from the start, since startTemporary() takes the connection data from
    // the local cache and not from the service.
    LeaseBench() { cache({lease("L1", until), lease("L2", until)}); }
    std::size_t selects() const { return rig.core->count(Command::select); }
    const CoreRequest& lastSelect() const {
        // The newest select in the log. At least one must have been sent, or the search ends at
        // rend() and there is nothing to refer to.
        return *std::find_if(rig.core->sent.rbegin(), rig.core->sent.rend(),
                             [](const CoreRequest& r) { return r.command == Command::select; });
    }
    // Starts the lease and lets the core take it.
    void use(const std::string& leaseID) {
        const std::string exit = GuardStore::temporaryCandidateID(leaseID);
        rig.core->script(Command::select, onLine(exit));
        // Changed together with the scripted reply: later polls ask for the status, and one that
        // still named the catalogue line would make the store believe the core had left the exit.
        rig.core->fallbacks[Command::status] = onLine(exit);
        auto started = run(store->startTemporary(leaseID));
        ASSERT_FALSE(failureOf(started));
    }
};

TEST(TemporaryLease, UsingALeaseSwitchesToItsGatewayAndChecksTheExit) {
    LeaseBench b;
    b.use("L1");
    ASSERT_EQ(b.selects(), 1u);
    const CoreRequest& select = b.lastSelect();
    EXPECT_EQ(select.nodeID, std::optional(b.exitL1));
    ASSERT_TRUE(select.plan);
    // The plan holds the exit's gateway and nothing else, so the core has no other candidate in it
    // to move to. The fields below come from the cached lease.
    ASSERT_EQ(select.plan->candidates.size(), 1u);
    const TunnelCandidate& candidate = select.plan->candidates[0];
    EXPECT_EQ(candidate.id, b.exitL1);
    EXPECT_EQ(candidate.groupID, std::optional<std::string>("temporary-proxy"));
    EXPECT_FALSE(candidate.automatic);
    EXPECT_EQ(candidate.profile.peer.protocol, "http-connect");
    EXPECT_EQ(candidate.profile.peer.host, "192.0.2.7");
    EXPECT_EQ(candidate.profile.peer.port, 8080);
    EXPECT_EQ(select.plan->selectedID, b.exitL1);
    EXPECT_FALSE(select.plan->validateInitialCandidate);

    EXPECT_EQ(b.store->temporaryLeaseID(), std::optional<std::string>("L1"));
    EXPECT_TRUE(b.store->temporaryIsConnected());
    EXPECT_EQ(b.store->temporaryExitLabel(), std::optional<std::string>("HK · 203.0.113.9"));
    // The line that was connected when the exit was taken. stopTemporary() and the watcher for the
    // lease's end go back to it.
    EXPECT_EQ(GuardStoreInspector(*b.store).temporaryParent()->id, "hk-1");
    EXPECT_EQ(b.store->activeName(), std::optional<std::string>("临时 IP"));
    EXPECT_FALSE(b.store->guardFront()) << "no order is fronted by a temporary exit";

    // Another lease keeps the first exit's parent as the line to go back to.
    b.use("L2");
    // The connected line is now the exit L1, which must not be recorded as the parent: leaving L2
    // would otherwise lead to another lease instead of to hk-1.
    EXPECT_EQ(b.store->temporaryLeaseID(), std::optional<std::string>("L2"));
    EXPECT_EQ(GuardStoreInspector(*b.store).temporaryParent()->id, "hk-1");

    // The core recovering: the exit is recorded, yet not the connected line.
    b.rig.core->fallbacks[Command::status] = onLine(b.exitL2, RuntimePhase::recovering);
    // The new status is seen only when the controller polls, so one interval has to pass before
    // the store can show it.
    b.rig.advance(TunnelController::pollInterval);
    EXPECT_FALSE(b.store->temporaryIsConnected());
}

TEST(TemporaryLease, LeasesThatCannotBeUsedAreRefusedBeforeAnySwitch) {
    struct Case {
        const char* what;
        // Changes one property of an otherwise usable lease, so each row tests a single reason for
        // the refusal.
        std::function<void(TemporaryCatalog::Item&)> spoil;
        const char* text;
    };
    // One text serves each of these reasons, because the user's remedy is the same: refresh the
    // list.
    const char* noData = "本机没有此 IP 的有效连接资料，请刷新「我的临时 IP」。";
    const std::vector<Case> cases{
        {"marked expired", [](auto& l) { l.state = "expired"; }, noData},
        {"unparsable end", [](auto& l) { l.expiresAt = "tomorrow"; }, noData},
        {"no credentials", [](auto& l) { l.connection.reset(); }, noData},
        {"no exit address", [](auto& l) { l.exitIp.reset(); }, noData},
        {"another lease", [](auto& l) { l.id = "L9"; }, noData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LeaseBench b;
        auto item = lease("L1", b.until);
        c.spoil(item);
        // Replaces the two leases the bench cached, so that nothing but the changed item can be
        // found.
        b.cache({item});
        auto started = b.run(b.store->startTemporary("L1"));
        EXPECT_EQ(textOf(TemporaryBench::failureOf(started)), c.text);
        // The refusal has to come from the cached data, before the core is asked. A select at this
        // point would already have moved the running tunnel.
        EXPECT_EQ(b.selects(), 0u);
        EXPECT_FALSE(b.store->temporaryLeaseID());
    }
    {
        SCOPED_TRACE("ended exactly one second ago on the store's clock");
        LeaseBench b;
        // The lease is not marked expired and has its connection data; its end alone, compared
        // with the store's own clock, rules it out.
        b.cache({lease("L1", b.now().adding(-1))});
        EXPECT_EQ(textOf(TemporaryBench::failureOf(b.run(b.store->startTemporary("L1")))), noData);
    }
    {
        SCOPED_TRACE("guard not connected");
        LeaseBench b;
        // The cached lease is valid here, so the missing connection is the only reason to refuse,
        // and it has its own text.
        b.run(b.store->tunnel()->stopRecovery());
        EXPECT_EQ(textOf(TemporaryBench::failureOf(b.run(b.store->startTemporary("L1")))), "请先在首页开启守护。");
        EXPECT_EQ(b.selects(), 0u);
    }
}

// A switch counts as successful only if the core then reports the exit as active and connected.
// Where the core stands after a failure decides whether a switch back is needed.
TEST(TemporaryLease, AFailedExitCheckGoesBackToTheLineTheCoreLeft) {
    struct Case {
        const char* what;
        Outcome exitReply;                 // the core's answer to the switch
        std::optional<Outcome> backReply;  // none: no switch back expected
        const char* notice;                // after the failure
    };
    const std::string exit = GuardStore::temporaryCandidateID("L1");
    const std::string hk = GuardStore::opaqueID(line("hk-1"));
    const std::string jp = GuardStore::opaqueID(line("jp-1"));
    const std::vector<Case> cases{
        {"another line active: the core never moved", onLine(jp), std::nullopt, nullptr},
        {"on the exit, not connected", onLine(exit, RuntimePhase::recovering), onLine(hk), nullptr},
        {"on the exit, the way back fails", onLine(exit, RuntimePhase::recovering),
         controllertest::failing(MacError::system("CORE_MISSING")), "恢复原守护线路失败，请重新连接守护。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LeaseBench b;
        // Scripted replies are used up in order: the first answers the switch to the exit, the
        // second the switch back.
        b.rig.core->script(Command::select, c.exitReply);
        if (c.backReply) b.rig.core->script(Command::select, *c.backReply);
        auto started = b.run(b.store->startTemporary("L1"));
        // The operation reports the failed exit check in each case. A way back that fails as well
        // is shown by the notice, so it does not hide the first error.
        EXPECT_EQ(textOf(TemporaryBench::failureOf(started)), "未能通过临时 IP 验证出口，请稍后重试。");
        // When the core reports another line it never took the exit, and a second select would
        // disturb a working connection. In the other two rows it sits on the exit and has to be
        // moved.
        ASSERT_EQ(b.selects(), c.backReply ? 2u : 1u);
        if (c.backReply) {
            EXPECT_EQ(b.lastSelect().nodeID, std::optional(hk));
            EXPECT_EQ(b.lastSelect().plan->selectedID, hk);
            EXPECT_FALSE(b.lastSelect().plan->validateInitialCandidate);
        }
        EXPECT_FALSE(b.store->temporaryLeaseID());
        if (c.notice) {
            ASSERT_TRUE(b.store->notice());
            EXPECT_EQ(b.store->notice()->message, c.notice);
        } else {
            // Other notices are allowed here; what must not appear is the text about a failed way
            // back.
            EXPECT_FALSE(b.store->notice() && b.store->notice()->message == "恢复原守护线路失败，请重新连接守护。");
        }
    }
    {
        SCOPED_TRACE("a failed change of exit returns to the previous exit");
        LeaseBench b;
        b.use("L1");
        // L2 is reached but not connected, so the check fails. The way back leads to the exit L1
        // that was in use before, not to its parent line, and L1 stays recorded.
        b.rig.core->script(Command::select, onLine(b.exitL2, RuntimePhase::recovering));
        b.rig.core->script(Command::select, onLine(b.exitL1));
        EXPECT_TRUE(TemporaryBench::failureOf(b.run(b.store->startTemporary("L2"))));
        EXPECT_EQ(b.lastSelect().nodeID, std::optional(b.exitL1));
        EXPECT_EQ(b.lastSelect().plan->candidates.at(0).id, b.exitL1);
        EXPECT_EQ(b.store->temporaryLeaseID(), std::optional<std::string>("L1"));
    }
    {
        SCOPED_TRACE("signed out while the switch ran: no way back, nothing recorded");
        LeaseBench b;
        // Holds the reply to the switch back, so that the session can change while the operation
        // waits for the core.
        b.rig.core->script(Command::select, controllertest::held());
        auto started = b.run(b.store->startTemporary("L1"));
        GuardStoreInspector(*b.store).renewSession();
        // The core did reach the exit. The operation is cancelled all the same, and since it
        // belongs to an ended session it neither records the lease nor sends a second select.
        b.rig.core->release(onLine(b.exitL1));
        b.rig.settle();
        EXPECT_TRUE(OperationFailure::isCancellation(TemporaryBench::failureOf(started)));
        EXPECT_EQ(b.selects(), 1u);
        EXPECT_FALSE(b.store->temporaryLeaseID());
    }
}

TEST(TemporaryLease, LeavingGoesBackToTheParentOrStops) {
    {
        SCOPED_TRACE("back to the parent line");
        LeaseBench b;
        b.use("L1");
        // Answers the one select that stopTemporary() sends. The zero disconnects below show that
        // the tunnel changes lines without being stopped in between.
        b.rig.core->script(Command::select, onLine(b.hk));
        auto left = b.run(b.store->stopTemporary());
        EXPECT_FALSE(TemporaryBench::failureOf(left));
        EXPECT_EQ(b.lastSelect().nodeID, std::optional(b.hk));
        EXPECT_FALSE(b.store->temporaryLeaseID());
        EXPECT_EQ(b.rig.core->disconnects, 0);
    }
    {
        SCOPED_TRACE("the parent left the catalogue: the selected line");
        LeaseBench b;
        b.use("L1");
        // Removes both the recorded parent and the selected line from the catalogue. The store has
        // to fall back to a line that exists, and the selection moves to jp-1 with it.
        GuardStoreInspector(*b.store).setEndpoints({line("jp-1")});
        const std::string jp = GuardStore::opaqueID(line("jp-1"));
        b.rig.core->script(Command::select, onLine(jp));
        EXPECT_FALSE(TemporaryBench::failureOf(b.run(b.store->stopTemporary())));
        EXPECT_EQ(b.lastSelect().nodeID, std::optional(jp));
        EXPECT_EQ(b.store->selection(), std::optional<std::string>("jp-1"));
    }
    {
        SCOPED_TRACE("the core already runs the parent: only cleared");
        LeaseBench b;
        b.use("L1");
        // The core has moved to the parent by itself. After the next poll the store knows it, so
        // leaving needs no select: the count stays at the 1 sent by use().
        b.rig.core->fallbacks[Command::status] = onLine(b.hk);
        b.rig.advance(TunnelController::pollInterval);
        EXPECT_FALSE(TemporaryBench::failureOf(b.run(b.store->stopTemporary())));
        EXPECT_EQ(b.selects(), 1u);
        EXPECT_FALSE(b.store->temporaryLeaseID());
    }
    {
        SCOPED_TRACE("the switch back fails: the exit stays recorded, the selection comes back");
        LeaseBench b;
        b.use("L1");
        // Makes the selection differ from the parent hk-1. Going back works through the selection,
        // so a failed attempt has to restore jp-1 or the user's choice would be lost.
        b.store->setSelection("jp-1");
        b.rig.core->script(Command::select, controllertest::failing(MacError::system("CORE_MISSING")));
        EXPECT_TRUE(TemporaryBench::failureOf(b.run(b.store->stopTemporary())));
        EXPECT_EQ(b.store->temporaryLeaseID(), std::optional<std::string>("L1"));
        EXPECT_EQ(b.store->selection(), std::optional<std::string>("jp-1"));
    }
    {
        SCOPED_TRACE("no parent: the tunnel is stopped");
        LeaseBench b;
        // The core is connected but names no active line. After the poll there is no front to
        // remember, so the exit is taken without a parent.
        b.rig.core->fallbacks[Command::status] = onLine(std::nullopt);
        b.rig.advance(TunnelController::pollInterval);
        ASSERT_FALSE(b.store->guardFront());
        b.use("L1");
        EXPECT_FALSE(GuardStoreInspector(*b.store).temporaryParent());
        EXPECT_FALSE(TemporaryBench::failureOf(b.run(b.store->stopTemporary())));
        // With no line to go back to, stopping is the one way to leave the exit, and it counts as
        // success.
        EXPECT_EQ(b.rig.core->disconnects, 1);
        EXPECT_FALSE(b.store->temporaryLeaseID());
    }
}

// The lease's end is watched on the continuous clock: after a sleep past it the guard goes back at wake, with
// the monotonic clock standing still; like the notice that was on screen, which goes at the same wake.
TEST(TemporaryLease, TheEndIsWatchedOnTheContinuousClock) {
    LeaseBench b;
    // Replaces the hour of the cached lease with 30 s, so the sleep of 60 s below goes past its
    // end.
    b.cache({lease("L1", b.now().adding(30))});
    b.use("L1");
    b.store->showNotice("已保存", GuardStore::noticeSeconds);
    b.rig.core->script(Command::select, onLine(b.hk));
    // Polls after the return must confirm the parent line, since use() left the fallback on the
    // exit.
    b.rig.core->fallbacks[Command::status] = onLine(b.hk);
    const rt::Instant monotonic = b.rig.clock->now(rt::ClockKind::monotonic);
    b.rig.settle();
    // Advances time the way a sleeping machine sees it: the continuous clock moves by 60 s while
    // the monotonic one stands still. A watcher waiting on the monotonic clock would still have
    // its 30 s ahead.
    b.rig.clock->advanceWhileAsleep(60s);
    b.rig.settle();
    EXPECT_EQ(b.rig.clock->now(rt::ClockKind::monotonic), monotonic);
    // One select took the exit, the second went back. Nothing but the lease's end can have sent
    // it.
    EXPECT_EQ(b.selects(), 2u) << "back to the parent at wake";
    EXPECT_EQ(b.lastSelect().nodeID, std::optional(b.hk));
    EXPECT_FALSE(b.store->temporaryLeaseID());
    EXPECT_FALSE(b.store->notice()) << "silently, and the old notice is gone too";
}

TEST(TemporaryLease, AtTheEndAFailedWayBackStopsTheTunnel) {
    {
        LeaseBench b;
        b.cache({lease("L1", b.now().adding(30))});
        b.use("L1");
        // Set after use(), whose own select has to succeed. As a fallback it makes each later
        // attempt to go back fail, however often the store tries.
        b.rig.core->fallbacks[Command::select] = controllertest::failing(MacError::system("CORE_MISSING"));
        b.rig.advance(30s);
        // Traffic must not stay on an ended lease. When the parent line cannot be restored the
        // tunnel is stopped, and the notice says so.
        EXPECT_EQ(b.rig.core->disconnects, 1);
        EXPECT_FALSE(b.store->temporaryLeaseID());
        ASSERT_TRUE(b.store->notice());
        EXPECT_EQ(b.store->notice()->message, "临时 IP 已到期，已停止连接。");
    }
    {
        LeaseBench b;
        b.cache({lease("L1", b.now().adding(30))});
        b.use("L1");
        b.rig.core->fallbacks[Command::select] = controllertest::failing(MacError::system("CORE_MISSING"));
        // Now the stop fails too, so the tunnel is still up when the lease ends.
        b.rig.core->disconnectError = std::make_exception_ptr(MacError::system("CORE_MISSING"));
        b.rig.advance(30s);
        ASSERT_TRUE(b.store->notice());
        EXPECT_EQ(b.store->notice()->message, "临时 IP 已到期，正在停止连接。");
        // The lease stays recorded as long as the tunnel may still be using it. That also keeps
        // the end pending, so that the stop is tried again.
        EXPECT_EQ(b.store->temporaryLeaseID(), std::optional<std::string>("L1"));
        // Takes the number of attempts so far as the base, so the test depends on the 15 s between
        // tries and not on how many were made at the end itself.
        const int tries = b.rig.core->disconnects;
        // 14 s bring no new attempt. The error is then lifted, so the try in the fifteenth second
        // succeeds and clears the lease.
        b.rig.advance(14s);
        EXPECT_EQ(b.rig.core->disconnects, tries);
        b.rig.core->disconnectError = nullptr;
        b.rig.advance(1s);
        EXPECT_GT(b.rig.core->disconnects, tries) << "tried again after 15 s";
        EXPECT_FALSE(b.store->temporaryLeaseID());
        EXPECT_EQ(b.store->tunnel()->phase(), TunnelPhase::disconnected);
    }
}

TEST(TemporaryLease, OnlyALaterEndOfTheLeaseInUseMovesTheWatcher) {
    LeaseBench b;
    const Date first = b.now().adding(30);
    b.cache({lease("L1", first)});
    b.use("L1");
    // Text that is no date, the same end and an end 10 s earlier all leave the watcher alone. A
    // repeated or late reply to a renewal can therefore not shorten the lease.
    for (const std::string& text : {std::string("garbled"), end(first), end(first.adding(-10))}) {
        b.run(b.store->extendTemporaryLease("L1", text));
    }
    // A later end, but for a lease that is not in use, so the watcher of L1 must not take it.
    b.run(b.store->extendTemporaryLease("L2", end(first.adding(600))));
    EXPECT_EQ(GuardStoreInspector(*b.store).temporaryEnd(), first);

    b.run(b.store->extendTemporaryLease("L1", "2099-01-01T08:00:00.000+0800"));  // the service's offset form
    // Later than the original end but earlier than the one just accepted. The comparison is with
    // the current end, so this call changes nothing.
    b.run(b.store->extendTemporaryLease("L1", end(first.adding(60))));
    // 08:00 at an offset of +0800 is 00:00 UTC of the same day, so both spellings name the same
    // moment.
    EXPECT_EQ(GuardStoreInspector(*b.store).temporaryEnd(), *TemporaryCatalog::timestamp("2099-01-01T00:00:00.000Z"));
    // Goes past the first end at 30 s. Had the old watcher survived, it would have cleared the
    // lease and sent a second select.
    b.rig.advance(60s);
    EXPECT_EQ(b.store->temporaryLeaseID(), std::optional<std::string>("L1")) << "the old end no longer fires";
    EXPECT_EQ(b.selects(), 1u);
}

// A core that refuses an exit without a line in front of it refuses every start with the exit's plan: the exit is
// forgotten, and the next start takes the catalogue line.
TEST(TemporaryLease, AStartRefusedForWantOfAFrontForgetsTheExit) {
    LeaseBench b;
    b.use("L1");
    b.run(b.store->tunnel()->stopRecovery());  // the core went away while on the exit
    ASSERT_EQ(b.store->temporaryLeaseID(), std::optional<std::string>("L1"));
    // The core answers that it has stopped and gives the reason as a code. The store has to
    // recognise this refusal by the code, because other failed starts say nothing against the
    // exit.
    b.rig.core->script(Command::start, controllertest::reply(RuntimePhase::stopped,
                                                             "CORE_START_FAILED_TEMPORARY_GATEWAY_FRONT_REQUIRED"));
    b.run(b.store->toggle());
    // Returns a copy of the start request with the given number, counted from 0, where 0 is the
    // one from the bench's constructor. With too few starts it returns an empty request without a
    // plan, so the count is asserted before each use.
    const auto startOf = [&](std::size_t nth) {
        std::size_t seen = 0;
        for (const auto& request : b.rig.core->sent)
            if (request.command == Command::start && seen++ == nth) return request;
        return CoreRequest{};
    };
    // One start by the bench and one refused. The store does not start again by itself; the
    // catalogue line is taken at the next toggle().
    ASSERT_EQ(b.rig.core->count(Command::start), 2u);
    EXPECT_EQ(startOf(1).plan->selectedID, b.exitL1) << "the exit's plan was tried";
    EXPECT_FALSE(b.store->temporaryLeaseID());

    b.rig.core->script(Command::start, onLine(b.hk));
    b.run(b.store->toggle());
    ASSERT_EQ(b.rig.core->count(Command::start), 3u);
    EXPECT_EQ(startOf(2).plan->selectedID, b.hk);
    EXPECT_EQ(b.store->tunnel()->phase(), TunnelPhase::connected);
    // The refusal forgot the exit in use, not the lease: its cached data is still there, and now
    // there is a line to serve as parent.
    b.use("L1");  // once connected through the line, the lease is usable again
    EXPECT_TRUE(b.store->temporaryIsConnected());
    EXPECT_EQ(GuardStoreInspector(*b.store).temporaryParent()->id, "hk-1");

    // The attempts were traced and logged; the lease's password is in none of it.
    b.rig.drainWorkers();
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(b.rig.storage)) {
        if (!entry.is_regular_file()) continue;
        // Counts the files read, because a search through an empty folder would find no password
        // either and prove nothing.
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find("lease-password-secret"), std::string::npos) << entry.path();
    }
    EXPECT_GT(files, 0u) << "the connection log was written";
    // The trace is kept in memory and may hold more than the log files, so its encoded form is
    // searched as well.
    const std::string trace = json::encode(GuardStoreInspector(*b.store).connectionTrace()->snapshot());
    EXPECT_EQ(trace.find("lease-password-secret"), std::string::npos);
}

}  // namespace
}  // namespace tovek::storetest
