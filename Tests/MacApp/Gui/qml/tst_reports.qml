// The diagnostic-report family as the report page binds it: a draft built from QML shows its receipt's words,
// the send's outcome reaches them and the history list.
import QtQuick
import QtTest

Item {
    id: root
    width: 480
    height: 320

    Column {
        Text { id: stateText; textFormat: Text.PlainText; text: rig.store.reports.receiptStateText }
        Text { id: sendText; textFormat: Text.PlainText; text: rig.store.reports.canSend ? "可发送" : "" }
        ListView {
            id: history
            width: 400
            height: 100
            model: rig.store.reports.history
            delegate: Text { textFormat: Text.PlainText; text: receiptID + " " + stateText + " " + ticketNo }
        }
    }

    TestCase {
        name: "ReportsAdapter"
        when: windowShown

        function initTestCase() {
            rig.store.session.login("user@example.com", "pw")
            tryVerify(() => rig.store.session.busy)
            rig.acceptSignInWithAccount()
            tryVerify(() => rig.store.session.signedIn)
        }

        function test_aDraftAndItsSendReachTheView() {
            rig.store.reports.generate("selfCheck dns=ok route=ok")
            tryVerify(() => { rig.pump(); return stateText.text === "仅本地生成，尚未上传" })
            compare(sendText.text, "可发送")
            const before = rig.calls()
            rig.store.reports.send()
            tryVerify(() => { rig.pump(); return rig.calls() === before + 1 })
            compare(stateText.text, "正在发送，等待服务端确认")
            rig.answerCall(JSON.stringify({ id: "ticket_42", ticketNo: "T-1", subject: "s", status: "open",
                                            createdAt: "now", messages: [{ id: "m1", createdAt: "now",
                                                                           content: rig.store.reports.payload }] }))
            tryVerify(() => { rig.pump(); return stateText.text === "服务端已收到" }, 5000, stateText.text)
            compare(sendText.text, "")
            tryCompare(history, "count", 1)
            grabImage(root).save(rig.artifact("adapter-reports.png"))
        }
    }
}
