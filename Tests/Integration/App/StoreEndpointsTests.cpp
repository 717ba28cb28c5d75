// The application store over the real control-API client against the fake control service on loopback, for the
// report and announcement endpoints: what the service receives and how its replies (a reply without a valid
// ticket id, a page that is not the one asked for) end up in the store.

#include <gtest/gtest.h>

#include <mutex>

#include "ClientFixture.hpp"
#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek::clienttest {
namespace {

// The store's tasks and the client's run on the test's thread, which blockOn drives.
class StoreEndpoints : public ClientTest {
protected:
    // With no io threads, work moves on only while blockOn runs, so a test can read the store
    // between two run() calls without a lock.
    StoreEndpoints() : ClientTest(rt::RuntimeOptions{.ioThreads = 0}) {}

    // The store over this client, signed in as a finished sign-in leaves the vault.
    void makeStore() {
        build("session-1");
        AccountSnapshot snapshot;
        snapshot.bootstrap.account.email = "user@example.com";
        // Written before the store is made, so that it starts out signed in; the
        // processAccountKey() check below confirms that it took the record up.
        vault().write(toBytes(json::encode(snapshot)), AccountSnapshot::vaultRecord);
        GuardStoreConfiguration configuration{.main = runtime.executor(), .useAPI = true};
        configuration.api.vaultDirectory = scratch.path() / "vault";
        configuration.api.storageDirectory = scratch.path() / "storage";
        configuration.api.defaults = &defaults;
        // Ignores the configuration and callback it is given and wraps the fixture's existing
        // client, so the store's requests carry session-1 and reach the scripted gateway.
        configuration.makeAPI = [this](ControlAPIConfiguration, SessionExpiredCallback) -> std::shared_ptr<StoreAPI> {
            return std::make_shared<ControlStoreAPI>(api);
        };
        store = GuardStore::make(std::move(configuration));
        ASSERT_TRUE(store->processAccountKey());
    }
    void run(rt::Awaitable<void> op) { rt::blockOn(runtime, std::move(op)); }

    std::shared_ptr<GuardStore> store;
};

TEST_F(StoreEndpoints, AReportWithoutAValidTicketIdIsUnconfirmedUntilTheTicketListShowsIt) {
    makeStore();

    // The script runs on the service's side while the test reads sentContent, so both take this
    // lock.
    std::mutex lock;
    std::string sentContent;
    gateway.script([&](const SeenRequest& request) {
        std::lock_guard guard(lock);
        if (request.method == "POST" && request.target == "/api/user/tickets") {
            sentContent = json::parse(request.body).as_object().at("content").as_string().c_str();
            return envelope(R"({"id":"not a ticket id","ticketNo":"T-9","subject":"s","status":"open",)"
                            R"("createdAt":"now","messages":[]})");
        }
        if (request.method == "GET" && request.target == "/api/user/tickets") {
            std::string content;
            // The list returns the very content that was posted, now under a valid id.
            // appendString adds the quotes and escapes, so a payload with line breaks or quotes
            // still gives valid JSON.
            json::appendString(content, sentContent);
            return envelope(R"([{"id":"ticket_9","ticketNo":"T-9","subject":"s","status":"open","createdAt":"now",)"
                            R"("messages":[{"id":"m1","content":)" +
                            content + R"(,"createdAt":"now"}]}])");
        }
        return failure("UNEXPECTED");
    });

    run(store->generateDiagnostics("selfCheck dns=ok"));
    ASSERT_TRUE(store->diagnosticDraft());
    run(store->sendDiagnostics());
    {
        // The scope ends before the reconcile below: its GET handler takes the same mutex, and
        // holding it across run() would deadlock.
        std::lock_guard guard(lock);
        EXPECT_EQ(sentContent, store->diagnosticDraft()->payload) << "the payload is the ticket's content";
    }
    ASSERT_TRUE(store->diagnosticReceipt());
    // The POST did arrive and only its id was unusable, so the receipt is neither received nor
    // lost.
    EXPECT_EQ(store->diagnosticReceipt()->state, DiagnosticReceipt::State::unconfirmed);
    ASSERT_TRUE(store->diagnosticReceipt()->uploadCause);
    EXPECT_EQ(store->diagnosticReceipt()->uploadCause->label, "MISSING_RECEIPT");
    EXPECT_EQ(store->accountMessage(), "接收状态未确认");

    run(store->reconcileDiagnostic(*store->diagnosticReceipt()));
    EXPECT_EQ(store->diagnosticReceipt()->state, DiagnosticReceipt::State::received);
    EXPECT_EQ(store->diagnosticReceipt()->serverID, "ticket_9");
    EXPECT_EQ(store->accountMessage(), "服务端已收到");
    // Still one entry: the reconcile changed the existing receipt and did not add a second.
    ASSERT_EQ(store->diagnosticHistory().size(), 1u);
    EXPECT_EQ(store->diagnosticHistory().front().state, DiagnosticReceipt::State::received);

    auto seen = gateway.apiRequests();
    // One POST and one GET, so reconciling asked for the list and did not send the report again.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].headers["cookie"], "tovek_customer_session=session-1");
}

TEST_F(StoreEndpoints, ANotificationPageForAnotherPageIsRefused) {
    makeStore();

    // Page 1 whatever was asked for.
    gateway.script([](const SeenRequest&) {
        return envelope(R"({"items":[{"id":"n1","title":"t","content":"c","createdAt":"now"}],)"
                        R"("unreadCount":1,"page":1,"hasMore":true})");
    });
    // This load asks for the page the reply names and succeeds, which shows the reply itself is
    // acceptable; in the next one only the page number is wrong.
    run(store->loadNotifications(1));
    ASSERT_EQ(store->notifications().size(), 1u);
    EXPECT_EQ(store->error(), std::nullopt);
    run(store->loadNotifications(2));
    EXPECT_EQ(store->error(), GuardError::server(code::NOTIFICATION_PAGE).localizedDescription());
    // The refused reply leaves the store on the page it had.
    EXPECT_EQ(store->notificationPage(), 1);
    auto seen = gateway.apiRequests();
    // Page 2 really was requested, so the refusal came from checking the reply and not from
    // skipping the call.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/api/user/notifications?page=2");
    EXPECT_EQ(seen[1].method, "GET");
}

}  // namespace
}  // namespace tovek::clienttest
