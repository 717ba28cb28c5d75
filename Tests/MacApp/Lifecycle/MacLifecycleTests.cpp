// The application's delegate headless: the real store and its tunnel controller over the scripted core client, a
// recording status bar and windows. The item against the preference and the tunnel's status, the window that only
// hides, the orderly quit (stop, two flushes, one reply) and the throttled scroll pass on the manual clock.

#include <gtest/gtest.h>

#include <fstream>

#include "MacApp/Shell/MacLifecycle.hpp"
#include "MacApp/Store/StoreRig.hpp"

namespace tovek::storetest {
namespace {

using controllertest::Command;
using namespace std::chrono_literals;

// The bar and the item share this record, so a test can still read the texts and counts after the
// lifecycle has destroyed the item itself.
struct RecordedItem {
    std::vector<std::string> menu;  // titles; "-" for a separator
    // Runs parallel to `menu` and `actions`: index i is the same entry in all three, separators
    // included, which is why "-" has an enabled flag too.
    std::vector<bool> enabled;
    std::vector<std::function<void()>> actions;
    std::string label;
    bool accessible = false;
    std::optional<DesktopStatus> artwork;
    // Counted separately because drawing the same status again leaves `artwork` unchanged and
    // would go unnoticed.
    int draws = 0;  // artwork updates
    bool present = true;
};

class RecordingBar final : public StatusBar {
public:
    std::vector<std::shared_ptr<RecordedItem>> items;
    // Looks at the newest item alone: null before the first one is made and again once that one
    // has been destroyed, even though its record stays in `items`.
    std::shared_ptr<RecordedItem> current() const {
        return !items.empty() && items.back()->present ? items.back() : nullptr;
    }

    std::unique_ptr<StatusItem> makeItem() override {
        struct Item final : StatusItem {
            std::shared_ptr<RecordedItem> r;
            // Destroying the item is what removes it from the bar, so the destructor clears the
            // flag that current() tests.
            ~Item() override { r->present = false; }
            void setArtwork(DesktopStatus status) override {
                r->artwork = status;
                ++r->draws;
            }
            void setLabel(const std::string& text, bool accessible) override {
                r->label = text;
                r->accessible = accessible;
            }
            // Appends without clearing, so setting the menu twice on one item would show up as a
            // doubled list in the menu comparison.
            void setMenu(std::vector<StatusMenuEntry> entries) override {
                for (auto& entry : entries) {
                    r->menu.push_back(entry.separator ? "-" : entry.title);
                    r->enabled.push_back(entry.enabled);
                    r->actions.push_back(entry.action);
                }
            }
            std::size_t menuEntries() const override { return r->menu.size(); }
            // Needs a menu that has been set: back() on an empty vector is undefined. The status
            // line must therefore stay the last entry.
            void setLastEntryTitle(const std::string& title) override { r->menu.back() = title; }
        };
        auto item = std::make_unique<Item>();
        item->r = std::make_shared<RecordedItem>();
        items.push_back(item->r);
        return item;
    }
};

// The object's own address serves as its identity, which lets a test name the window with get().
// `gone` plays a window that has died while the test still holds the pointer to it.
struct RecordingWindow final : ManagedWindow {
    bool shown = true;
    bool gone = false;
    int fronts = 0;
    const void* identity() const override { return this; }
    bool alive() const override { return !gone; }
    void orderOut() override { shown = false; }
    void bringToFront() override {
        shown = true;
        ++fronts;
    }
};

// The real lifecycle over recorded surroundings. Members are destroyed in reverse order, so the
// rig, whose executor and clock the lifecycle was given, goes last. The platform callbacks capture
// this, so a bench must stay where it was built.
struct LifecycleBench {
    StoreRig rig;
    std::shared_ptr<RecordingBar> bar = std::make_shared<RecordingBar>();
    int terminations = 0;
    int scrollPasses = 0;
    std::function<void()> onTerminate;
    std::shared_ptr<MacLifecycle> lifecycle =
        std::make_shared<MacLifecycle>(rig.runtime.executor(), *rig.clock, bar,
                                       MacLifecycle::Platform{.terminate =
                                                                  [this] {
                                                                      ++terminations;
                                                                      if (onTerminate) onTerminate();
                                                                  },
                                                              .applyScrollAppearance = [this] { ++scrollPasses; }});
    std::shared_ptr<GuardStore> store;
    std::vector<rt::Task<void>> running;

    // Held core calls are given up first and the tasks cancelled next; settling then lets both
    // take effect while the store and the lifecycle still exist, since members go after this body.
    ~LifecycleBench() {
        rig.core->abandonHeld();
        for (auto& task : running)
            task.cancel();
        rig.settle();
        rig.drainWorkers();  // an evidence sample still on the worker ends with its test
    }
    // The preference is stored before the store is made, so it is already there when the store is
    // built. An endpoint and a signed-in account are set up for a later connect().
    void makeStore(bool showIcon = true) {
        rig.memory.set(std::string(GuardStore::statusBarIconKey), showIcon);
        store = rig.make();
        GuardStoreInspector inspector(*store);
        inspector.setEndpoints({line("hk-1")});
        inspector.signIn("user@example.com");
        store->setMode(RoutingMode::global);
        rig.settle();
    }
    // Keeps the task so the destructor can cancel one that has not ended, such as a stop waiting
    // on a held disconnect.
    void run(rt::Awaitable<void> op) {
        running.push_back(rt::spawn(rig.runtime.executor(), std::move(op)));
        rig.settle();
    }
    // Needs makeStore() first. A failed assertion here returns from this helper only; the calling
    // test goes on.
    void connect() {
        run(store->toggle());
        ASSERT_EQ(store->tunnel()->phase(), TunnelPhase::connected);
    }
};

TEST(MacLifecycle, TheItemFollowsThePreferenceAndIsRecreatedWithTheCurrentStatus) {
    LifecycleBench b;
    b.makeStore(/*showIcon=*/false);
    auto window = std::make_shared<RecordingWindow>();
    b.lifecycle->manage(window);
    // Shown with the first window before the store is bound: the new item's texts.
    auto item = b.bar->current();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->label, "托维");
    EXPECT_FALSE(item->accessible);
    EXPECT_EQ(item->menu, (std::vector<std::string>{"显示托维", "-", "退出程序", "-", "运行状态：未连接"}));
    EXPECT_EQ(item->enabled, (std::vector<bool>{true, true, true, true, false}));
    EXPECT_FALSE(item->actions.back()) << "the status line does nothing";

    b.lifecycle->setStore(b.store);
    EXPECT_FALSE(b.bar->current()) << "the first delivery removes it: the preference is off";
    EXPECT_FALSE(b.lifecycle->displayedStatus());

    // Connecting while no item exists means the item made later cannot learn the status from a
    // change; it has to take the current one.
    b.connect();
    EXPECT_FALSE(b.bar->current());
    b.store->setShowStatusBarIcon(true);
    b.rig.settle();
    item = b.bar->current();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->label, "托维 · 已连接");
    EXPECT_TRUE(item->accessible);
    EXPECT_EQ(item->menu.back(), "运行状态：已连接") << "not the new item's 未连接";
    EXPECT_EQ(item->artwork, DesktopStatus::connected);
}

TEST(MacLifecycle, TheItemShowsTheResolvedStatusAndIsNotRedrawnForAnEqualOne) {
    struct Case {
        const char* name;
        std::function<void(LifecycleBench&)> act;
        DesktopStatus shown;
    };
    const Case cases[] = {
        {"idle", [](LifecycleBench&) {}, DesktopStatus::disconnected},
        {"connected", [](LifecycleBench& b) { b.connect(); }, DesktopStatus::connected},
        {"connected, the core recovering",
         [](LifecycleBench& b) {
             b.connect();
             // Scripted after connecting, so that it answers a status query made within the next
             // two seconds of manual time and not one from the connect.
             b.rig.core->script(Command::status, controllertest::reply(RuntimePhase::recovering));
             b.rig.advance(2s);
         },
         DesktopStatus::recovering},
        {"failed",
         [](LifecycleBench& b) {
             b.connect();
             b.rig.core->script(Command::status, controllertest::gone());
             b.rig.advance(2s);
         },
         DesktopStatus::failed},
        {"stopping",
         [](LifecycleBench& b) {
             b.connect();
             // With the disconnect held the stop cannot finish, so the status stays at
             // disconnecting long enough to be checked.
             b.rig.core->holdDisconnect = true;
             b.run(b.store->stopRecovery());
         },
         DesktopStatus::disconnecting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LifecycleBench b;
        b.makeStore();
        // No window is managed in this test: binding the store is enough to bring up the item.
        b.lifecycle->setStore(b.store);
        c.act(b);
        auto item = b.bar->current();
        ASSERT_TRUE(item);
        const std::string word(title(c.shown));
        EXPECT_EQ(item->label, "托维 · " + word);
        EXPECT_EQ(item->menu.back(), "运行状态：" + word);
        EXPECT_EQ(item->artwork, c.shown);
        // A delivery that changes nothing shown (the preference assigned again) does not touch the item.
        const int draws = item->draws;
        b.store->setShowStatusBarIcon(true);
        b.rig.settle();
        // Compares the record's pointer, so an item removed and made anew with the same texts
        // would fail here too.
        EXPECT_EQ(b.bar->current(), item);
        EXPECT_EQ(item->draws, draws);
    }
}

TEST(MacLifecycle, AClosedWindowHidesAndComesBackButNotWhileQuitting) {
    LifecycleBench b;
    // Registered ahead of the main window, so that bringing back the first registered window and
    // the first live one give different results.
    auto gone = std::make_shared<RecordingWindow>();
    auto main = std::make_shared<RecordingWindow>();
    b.lifecycle->manage(gone);
    b.lifecycle->manage(main);
    b.lifecycle->manage(main);  // registered once
    gone->gone = true;

    // False refuses the close; the window is ordered out instead and can be shown again.
    EXPECT_FALSE(b.lifecycle->windowShouldClose(main.get()));
    EXPECT_FALSE(main->shown);
    EXPECT_EQ(b.terminations, 0) << "the last window going away quits nothing";

    EXPECT_FALSE(b.lifecycle->applicationShouldHandleReopen());
    EXPECT_TRUE(main->shown) << "the first live window";
    EXPECT_EQ(main->fronts, 1);
    EXPECT_EQ(gone->fronts, 0);
    b.bar->current()->actions[0]();  // "显示托维"
    EXPECT_EQ(main->fronts, 2);

    b.makeStore();
    b.lifecycle->setStore(b.store);
    // Keeps the quit below unfinished, so the close and the show that follow fall in the middle of
    // it.
    b.rig.core->holdDisconnect = true;
    b.connect();
    b.lifecycle->requestTermination();
    b.rig.settle();
    b.lifecycle->windowShouldClose(main.get());
    b.lifecycle->showWindow();
    EXPECT_EQ(main->fronts, 2) << "nothing is shown during a quit";
}

TEST(MacLifecycle, AQuitStopsTheTunnelFlushesUsageTwiceAndEndsOnce) {
    struct Case {
        const char* name;
        bool storageBroken;
        // Failed writes counted from the stop's return: each flush tries two write loops while the rows stay pending.
        int failedWrites;
    };
    for (const Case c : {Case{"usage written", false, 0}, Case{"usage cannot be written", true, 4}}) {
        SCOPED_TRACE(c.name);
        LifecycleBench b;
        b.makeStore();
        b.lifecycle->setStore(b.store);
        b.connect();
        GuardStoreInspector inspector(*b.store);
        inspector.setActiveProcessAccount(*b.store->processAccountKey());
        if (c.storageBroken) {
            // A plain file takes the place of the folder, so writes beneath it fail whatever the
            // permissions of the user running the test.
            std::filesystem::create_directories(b.rig.storage);
            std::ofstream(b.rig.storage / "process-usage") << "not a folder";
        }
        // Every call draws new ids, so the second snapshot is not a repeat of the first. The
        // bucket is the Unix time in whole steps of 300 seconds: 1700000100 gives 5666667.
        auto snapshot = [] {
            return ProcessUsageSnapshot{
                .id = Uuid::random(),
                .session = Uuid::random(),
                .totals = {ProcessTrafficTotal{.owner = "curl",
                                               .name = "curl",
                                               .upload = 1,
                                               .download = 2,
                                               .bucket = static_cast<std::int64_t>(Date::now().unixSeconds()) / 300}}};
        };
        b.store->receiveProcessUsage(snapshot());
        b.rig.drainWorkers();
        b.rig.settle();
        int failures = 0;
        bool counting = false;
        // Counts deliveries that carry an error; the same field is also reported when the error is
        // cleared, and that is skipped.
        const auto token = b.store->addObserver([&](StoreField field) {
            if (counting && field == StoreField::processUsageError && b.store->processUsageError()) ++failures;
        });
        bool stoppedFirst = false;
        bool pendingAtEnd = true;
        // Samples the state at the moment of termination, because checks made after the loop could
        // not tell whether the tunnel had stopped before or after it.
        b.onTerminate = [&] {
            stoppedFirst = b.store->tunnel()->phase() == TunnelPhase::disconnected;
            pendingAtEnd = !inspector.pendingProcessUsage().empty();
        };

        // The stop stays in flight until releaseDisconnect(), which leaves room for the late
        // snapshot and the repeated requests.
        b.rig.core->holdDisconnect = true;
        b.lifecycle->quitApplication();
        b.rig.settle();
        EXPECT_TRUE(b.lifecycle->ending());
        EXPECT_EQ(b.rig.core->disconnects, 1);
        // Snapshots the core sends while it stops are written before the end.
        b.store->receiveProcessUsage(snapshot());
        // A second request of any source while the first runs: answered later, no second stop.
        EXPECT_EQ(b.lifecycle->applicationShouldTerminate(), MacLifecycle::TerminateReply::later);
        b.lifecycle->requestTermination();
        b.rig.settle();
        EXPECT_EQ(b.terminations, 0) << "not before the stop returned";

        // The write the new snapshot started ends before the stop returns; counting starts there.
        for (int i = 0; i < 5; ++i)
            b.rig.drainWorkers();
        counting = true;
        b.rig.core->releaseDisconnect();
        // Bounded, so a quit that never ends fails the next expectation instead of hanging the
        // test.
        for (int i = 0; i < 20 && b.terminations == 0; ++i)
            b.rig.drainWorkers();
        EXPECT_EQ(b.terminations, 1);
        EXPECT_EQ(b.rig.core->disconnects, 1);
        EXPECT_TRUE(stoppedFirst);
        EXPECT_EQ(pendingAtEnd, c.storageBroken) << "rows that cannot be written stay in memory";
        // Two flushes with two failed write loops each give 4 when the storage is broken, and 0
        // otherwise.
        EXPECT_EQ(failures, c.failedWrites);
        EXPECT_FALSE(b.bar->current()) << "the item leaves the status bar at the end";
        // The observer and the hook refer to locals that are destroyed before the bench, whose
        // destructor still runs queued work, so both are detached here.
        b.store->removeObserver(token);
        b.onTerminate = {};
    }
}

TEST(MacLifecycle, AQuitWithoutAStoreEndsAtOnceAndOneWithoutATunnelStillFlushes) {
    LifecycleBench b;
    // Without a store there is no tunnel to stop and no usage to flush, so the reply is immediate,
    // and the request below terminates before it returns.
    EXPECT_EQ(b.lifecycle->applicationShouldTerminate(), MacLifecycle::TerminateReply::now);
    b.lifecycle->requestTermination();
    EXPECT_EQ(b.terminations, 1);
    // The immediate end leaves no quit marked as running, so the same lifecycle can start an
    // orderly one below.
    EXPECT_FALSE(b.lifecycle->ending());

    b.makeStore();
    b.lifecycle->setStore(b.store);
    b.lifecycle->requestTermination();
    // Starts from the one termination already counted and waits for the second. The tunnel was
    // never connected, yet the flushes still need the worker to be drained.
    for (int i = 0; i < 20 && b.terminations == 1; ++i)
        b.rig.drainWorkers();
    EXPECT_EQ(b.terminations, 2);
    EXPECT_TRUE(b.lifecycle->ending());
}

TEST(MacLifecycle, TheScrollPassRunsAtMostEveryTwelveHundredthsOfASecond) {
    LifecycleBench b;
    b.lifecycle->applicationDidUpdate();
    EXPECT_EQ(b.scrollPasses, 1) << "the first pass always runs";
    // Five steps of 20 ms reach 100 ms, short of the 120 ms interval; the sixth step below lands
    // exactly on it, and that already counts as due.
    for (int i = 0; i < 5; ++i) {
        b.rig.clock->advance(20ms);
        b.lifecycle->applicationDidUpdate();
    }
    EXPECT_EQ(b.scrollPasses, 1) << "100 ms after the first";
    b.rig.clock->advance(20ms);
    b.lifecycle->applicationDidUpdate();
    EXPECT_EQ(b.scrollPasses, 2) << "at 120 ms";
    // No time has passed since the pass at 120 ms, and the interval is measured from that one, so
    // nothing runs.
    b.lifecycle->applicationDidUpdate();
    EXPECT_EQ(b.scrollPasses, 2);
}

}  // namespace
}  // namespace tovek::storetest
