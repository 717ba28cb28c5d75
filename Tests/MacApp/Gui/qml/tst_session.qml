// The session and account families as a view binds them: a sign-in started from QML reaches the store and its
// e-mail the binding; an account action's status line and the notification page reach the view.
import QtQuick
import QtTest

Item {
    id: root
    width: 480
    height: 320

    Column {
        Text { id: emailText; textFormat: Text.PlainText; text: rig.store.session.email }
        Text { id: signedInText; textFormat: Text.PlainText; text: rig.store.session.signedIn ? "已登录" : "未登录" }
        Text { id: messageText; textFormat: Text.PlainText; text: rig.store.session.accountMessage }
        ListView {
            id: notifications
            width: 300
            height: 120
            model: rig.store.account.notifications
            delegate: Text { textFormat: Text.PlainText; text: (unread ? "● " : "") + title }
        }
    }
    SignalSpy { id: finished; target: rig.store.session; signalName: "loginFinished" }

    TestCase {
        name: "SessionAdapter"
        when: windowShown

        function test_aSignInFromTheViewReachesTheStoreAndItsAccountTheBindings() {
            compare(signedInText.text, "未登录")
            rig.store.session.login("user@example.com", "pw")
            tryVerify(() => rig.store.session.busy, 1000, "the operation runs on the main executor's next pass")
            rig.acceptSignInWithAccount()
            tryCompare(finished, "count", 1)
            compare(finished.signalArguments[0][0], true)
            tryCompare(emailText, "text", "user@example.com")
            compare(signedInText.text, "已登录")
        }

        function test_theAccountsStatusLineAndNotificationsReachTheView() {
            rig.store.account.revokeOthers()
            tryVerify(() => rig.calls() === 1)
            rig.answerCall('{"revoked":2}')
            tryCompare(messageText, "text", "已撤销其他会话：2 个。")
            rig.store.account.loadNotifications(1)
            tryVerify(() => rig.calls() === 2)
            rig.answerCall('{"items":[{"id":"n1","title":"维护通知","content":"c","createdAt":"2026-01-01"},'
                           + '{"id":"n2","title":"<b>活动</b>","content":"c","createdAt":"2026-01-01","readAt":"2026-01-02"}],'
                           + '"unreadCount":1,"page":1,"hasMore":false}')
            tryCompare(notifications, "count", 2)
            compare(rig.store.account.notifications.idAt(1), "n2")
            grabImage(root).save(rig.artifact("adapter-session.png"))
        }
    }
}
