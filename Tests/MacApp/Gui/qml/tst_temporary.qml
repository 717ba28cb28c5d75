// The temporary-exit family as the page binds it: a listing started from QML fills the lease and order lists,
// `pending` holds while an order is submitted and ends when it is delivered.
import QtQuick
import QtTest

Item {
    id: root
    width: 480
    height: 320

    Column {
        Text { id: balanceText; textFormat: Text.PlainText; text: rig.store.temporary.balanceCny }
        Text { id: pendingText; textFormat: Text.PlainText; text: rig.store.temporary.pending ? "订单处理中" : "" }
        Repeater {
            id: leases
            model: rig.store.temporary.leases
            delegate: Text { textFormat: Text.PlainText; text: region + " " + exitIp + " " + leaseState }
        }
        Repeater {
            id: orders
            model: rig.store.temporary.orders
            delegate: Text { textFormat: Text.PlainText; text: orderID + " " + orderState + " " + status }
        }
    }

    function listing(state) {
        return JSON.stringify({ success: true, data: {
            balanceCny: "10.00", supplyConfigured: true, unitPriceFen: 990, termHours: 24,
            purchaseRegions: [{ code: "HK", name: "香港" }],
            operations: [{ id: "o1", state: state, createdAt: "2026-01-01T00:00:00.000Z", quantity: 1, item: 0 }],
            leases: [{ id: "L1", exitIp: "203.0.113.9", region: "HK", state: "available",
                       expiresAt: "2099-01-01T00:00:00.000Z" }] } })
    }

    TestCase {
        name: "TemporaryAdapter"
        when: windowShown

        function initTestCase() {
            rig.store.session.login("user@example.com", "pw")
            tryVerify(() => rig.store.session.busy)
            rig.acceptSignInWithAccount()
            tryVerify(() => rig.store.session.signedIn)
        }

        function test_aListingFillsTheListsAndPendingFollowsTheOrder() {
            const before = rig.temporaryCalls()
            rig.store.temporary.refresh()
            tryVerify(() => rig.temporaryCalls() === before + 1)
            verify(rig.store.temporary.loading)
            rig.answerTemporary(listing("SUBMITTED"))
            tryCompare(leases, "count", 1)
            compare(orders.count, 1)
            compare(leases.itemAt(0).text, "HK 203.0.113.9 available")
            compare(orders.itemAt(0).text, "o1 SUBMITTED 交付中")
            compare(balanceText.text, "10.00")
            compare(pendingText.text, "订单处理中")
            compare(rig.store.temporary.regions[0].name, "香港")
            grabImage(root).save(rig.artifact("adapter-temporary.png"))

            rig.store.temporary.refresh()
            tryVerify(() => rig.temporaryCalls() === before + 2)
            rig.answerTemporary(listing("DELIVERED"))
            tryCompare(pendingText, "text", "")
            verify(!rig.store.temporary.loading)
        }
    }
}
