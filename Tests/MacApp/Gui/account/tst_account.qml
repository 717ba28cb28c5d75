// The account tab and its pages over the real store and the scripted control API: every row pushes its page, the
// sign-out dialog, a hostile notification drawn literally with nothing fetched, the code field under typing and
// pasting, both security flows step by step, a tab switch that empties them, and the account message.
// Screenshots of each state in Testing/Artifacts/gui.
import QtQuick
import QtQuick.Controls
import QtTest
import "qrc:/tovek/shell"

Item {
    id: root
    width: 1020
    height: 760

    Component {
        id: tabMaker
        AccountScreen { width: root.width; height: root.height; store: rig.store; account: rig.screens.account; screens: rig.screens }
    }
    Component {
        id: panelMaker
        Rectangle {
            width: 560
            height: 400
            color: "#F7F5EB"
            property alias panel: panel
            Column {
                x: 24
                y: 24
                width: 512
                spacing: 12
                Text { text: "托维 · 登录"; objectName: "above-panel" }
                OfflineGuardPanel { id: panel; width: parent.width; screen: rig.screens.connection; account: rig.screens.account }
                Text { text: "登录卡片"; objectName: "below-panel" }
            }
        }
    }
    // The clipboard's way in: a paste into the code field takes what this copied.
    TextEdit { id: clip; visible: false }

    TestCase {
        name: "AccountPages"
        when: windowShown

        // A new store each time (the previous test's screen is gone by now), signed in.
        function makeTab(provided) {
            if (provided) rig.provideAccountPages()
            rig.signIn(true)
            answered = rig.calls()
            const tab = createTemporaryObject(tabMaker, root)
            waitForRendering(tab)
            return tab
        }
        function shot(item, name) {
            waitForRendering(item)
            grabImage(root).save(rig.artifact("account-" + name + ".png"))
        }
        function open(tab, row) {
            const depth = tab.stack.depth
            mouseClick(findChild(tab, row))
            tryCompare(tab.stack, "depth", depth + 1)
            tryCompare(tab.stack, "busy", false)
            return tab.stack.currentItem
        }
        function type(text) { for (const c of text) keyClick(c) }
        function back(tab) {
            tab.stack.pop()
            tryCompare(tab.stack, "busy", false)
        }
        // Answers the next request, once it is out, that starts with `method` ("GET", "POST /api/…").
        property int answered: 0
        function answerLast(method, data) {
            tryVerify(() => { rig.pump(); return rig.calls() > answered && rig.lastCall().startsWith(method) }, 5000, method)
            answered = rig.calls()
            rig.answerCall(data)
            rig.pump()
        }

        function test_everyRowPushesItsPageAndSignOutAsksFirst() {
            const tab = makeTab(true)
            compare(findChild(tab, "account-email").text, "user@example.com")
            verify(findChild(tab, "account-column-b").x > findChild(tab, "account-column-a").x, "two columns at 1020")
            shot(tab, "tab")
            const rows = [["account-row-security", "account-security-page"],
                          ["account-row-announcements", "announcements-page"],
                          ["account-row-diagnostics", "diagnostics-page"],
                          ["account-row-settings", "pending-page"],  // the settings family's page, pushed by name once merged
                          ["account-row-privacy", "privacy-page"],
                          ["account-row-about", "about-page"]]
            for (const [row, page] of rows) {
                const pushed = open(tab, row)
                verify(pushed, row)
                if (page === "diagnostics-page") compare(pushed.title, "连接诊断", row)
                else compare(pushed.objectName, page, row)
                if (page === "announcements-page") answerLast("GET", '{"items":[],"page":1,"hasMore":false,"unreadCount":0}')
                shot(tab, "row-" + row.slice("account-row-".length))
                back(tab)
            }

            tab.width = 779
            tryVerify(() => findChild(tab, "account-column-b").x === findChild(tab, "account-column-a").x, 2000, "one column below 780")
            tab.width = root.width

            mouseClick(findChild(tab, "sign-out"))
            tryCompare(tab.signOutDialog, "opened", true)
            shot(tab, "sign-out-dialog")
            tab.signOutDialog.reject()  // dismissed: nothing sent
            tryCompare(tab.signOutDialog, "visible", false)
            compare(rig.signOutsAsked(), 0)
            mouseClick(findChild(tab, "sign-out"))
            tryCompare(tab.signOutDialog, "opened", true)
            mouseClick(findChild(tab.signOutDialog.footer, "sign-out-confirm"))
            tryVerify(() => { rig.pump(); return rig.signOutsAsked() === 1 })
            tryCompare(tab.signOutDialog, "visible", false)
            rig.answerSignOuts()
            rig.pump()
        }

        function test_aHostileNotificationIsDrawnLiterallyAndNothingIsFetched() {
            const url = rig.listenerURL()
            const hostile = '<b>粗体</b> <a href="' + url + '">链接</a> <img src="' + url + '">'
            const tab = makeTab()
            const list = open(tab, "account-row-announcements")
            shot(tab, "announcements-loading")
            answerLast("GET", JSON.stringify({ items: [
                { id: "n1", title: hostile, content: "-", createdAt: "2026-12-01T08:00:00.000Z" },
                { id: "n2", title: "已读的通知", content: "-", createdAt: "2026-11-30T08:00:00.000Z", readAt: "2026-11-30T09:00:00.000Z" }],
                page: 1, hasMore: true, unreadCount: 1 }))
            const row = findChild(list, "notification-n1")
            verify(row)
            const title = findChild(row, "notification-title")
            compare(title.text, hostile)
            compare(title.textFormat, Text.PlainText)
            compare(findChild(row, "unread-mark").opacity, 1)
            compare(findChild(findChild(list, "notification-n2"), "unread-mark").opacity, 0)
            verify(findChild(list, "notifications-next").enabled)
            verify(!findChild(list, "notifications-previous").enabled)
            shot(tab, "announcements-unread")

            mouseClick(row)
            tryCompare(tab.stack, "depth", 3)
            tryCompare(tab.stack, "busy", false)
            const detail = tab.stack.currentItem
            compare(findChild(detail, "detail-title").text, hostile)
            answerLast("GET", JSON.stringify({ id: "n1", title: hostile, content: hostile + "\n第二行", createdAt: "2026-12-01T08:00:00.000Z" }))
            answerLast("PATCH", '{"updated":1,"readAt":"2026-12-02T00:00:00.000Z"}')
            const body = findChild(detail, "detail-content")
            tryCompare(body, "visible", true)
            compare(body.text, hostile + "\n第二行")
            compare(body.textFormat, TextEdit.PlainText)
            shot(tab, "notification-detail")
            wait(200)  // time for a fetch of the image to reach the listener, were one made
            compare(rig.listenerHits(), 0, "nothing named in a service text was fetched")
            back(tab)
            compare(findChild(findChild(list, "notification-n1"), "unread-mark").opacity, 0, "read on return")
            // Coming back into view reloads the page the store holds.
            answerLast("GET", JSON.stringify({ items: [], page: 1, hasMore: true, unreadCount: 0 }))
            tryCompare(findChild(list, "notifications-next"), "enabled", true)
            mouseClick(findChild(list, "notifications-next"))
            answerLast("GET", '{"items":[],"page":2,"hasMore":false,"unreadCount":0}')
            tryCompare(findChild(list, "announcements-empty"), "visible", true)
            compare(findChild(list, "notifications-page").text, "第 2 页")
            shot(tab, "announcements-empty")
        }

        function test_theOfflinePanelShowsOnlyWhileRecoveringAndItsSheetGoesWithIt() {
            rig.reopen(false)
            rig.provideAccountPages()
            const frame = createTemporaryObject(panelMaker, root)
            const panel = frame.panel
            waitForRendering(frame)
            verify(!panel.visible)
            const above = findChild(frame, "above-panel")
            compare(findChild(frame, "below-panel").y, above.y + above.height + 12, "no gap for a hidden panel")
            rig.screens.login.email = "user@example.com"
            rig.screens.login.password = "pw"
            rig.screens.login.submit()
            tryVerify(() => rig.signInsAsked() === 1)
            rig.acceptSignInWithAccount()
            rig.setMode("global")  // no rule bundle to prepare
            rig.screens.connection.toggle()
            tryVerify(() => { rig.pump(); return rig.screens.connection.statusWord === "守护已开启" }, 5000)
            verify(!panel.visible)
            rig.coreRecovers(true, false, "")
            rig.advance(2000)
            tryCompare(panel, "visible", true)
            verify(findChild(panel, "stop-recovery"))
            grabImage(frame).save(rig.artifact("account-offline-panel-stop.png"))
            rig.coreRecovers(true, true, "")
            rig.advance(2000)
            tryVerify(() => findChild(panel, "retry-connection") !== null)
            grabImage(frame).save(rig.artifact("account-offline-panel-resume.png"))
            mouseClick(findChild(panel, "offline-diagnostics"))
            tryVerify(() => panel.sheet.item !== null && panel.sheet.item.visible)
            rig.coreRecovers(false, false, "")  // back on a working line: the panel goes and its sheet with it
            rig.advance(2000)
            tryCompare(panel, "visible", false)
            tryCompare(panel.sheet, "item", null)
            verify(!panel.showDiagnostics)
            rig.coreRecovers(true, false, "")
            rig.advance(2000)
            tryCompare(panel, "visible", true)
            mouseClick(findChild(panel, "stop-recovery"))
            tryVerify(() => { rig.pump(); return !panel.visible }, 5000, "stopped: the panel vanishes")
            rig.coreRecovers(false, false, "")
        }

        function test_theSecurityFlowsStepByStep() {
            const tab = makeTab()
            const security = open(tab, "account-row-security")
            compare(security.objectName, "account-security-page")
            mouseClick(findChild(security, "revoke-others"))
            tryCompare(security.revokeDialog, "opened", true)
            mouseClick(findChild(security.revokeDialog.footer, "revoke-confirm"))
            answerLast("POST /api/user/sessions/revoke-others", '{"revoked":2}')
            tryCompare(findChild(security, "account-message"), "text", "已撤销其他会话：2 个。")
            shot(tab, "security-message")

            // Password: typing and pasting into the code field, both steps, complete.
            mouseClick(findChild(security, "security-password"))
            tryCompare(tab.stack, "depth", 3)
            tryCompare(tab.stack, "busy", false)
            const password = tab.stack.currentItem
            const model = rig.screens.account.passwordChange
            const code = findChild(password, "security-code")
            mouseClick(code)
            for (const key of [Qt.Key_1, Qt.Key_A, Qt.Key_2, Qt.Key_Space, Qt.Key_3]) keyClick(key)
            compare(code.text, "123", "letters and spaces vanish as they are typed")
            code.text = ""
            model.codeRow.code = ""
            clip.text = "98 76 54 32"
            clip.selectAll()
            clip.copy()
            code.paste()
            compare(model.codeRow.code, "987654", "a paste keeps its first six digits")
            compare(code.text, "987654")
            verify((code.inputMethodHints & Qt.ImhDigitsOnly) !== 0)
            mouseClick(findChild(password, "security-code-send"))
            answerLast("POST", "{}")
            rig.advance(1000)
            tryCompare(findChild(password, "security-code-send"), "text", "59s 后重发")
            shot(tab, "password-step1")
            mouseClick(findChild(password, "password-next"))
            tryCompare(model, "step", 2)
            waitForRendering(password)
            const fresh = findChild(password, "new-password")
            compare(fresh.echoMode, TextInput.Password)
            verify((fresh.inputMethodHints & Qt.ImhSensitiveData) !== 0)
            mouseClick(fresh)
            tryCompare(fresh, "activeFocus", true)
            type("abc12345")
            mouseClick(findChild(password, "confirm-password"))
            type("abc1234")
            shot(tab, "password-step2-mismatch")
            type("5")
            tryCompare(findChild(password, "password-submit"), "enabled", true)
            mouseClick(findChild(password, "password-submit"))
            tryVerify(() => rig.lastField("action") === "CHANGE_PASSWORD")
            compare(rig.lastField("password"), "abc12345")
            answerLast("POST", "{}")
            tryCompare(findChild(password, "security-success"), "visible", true)
            shot(tab, "password-complete")
            mouseClick(findChild(password, "security-done"))
            tryCompare(tab.stack, "depth", 2)
            tryCompare(tab.stack, "busy", false)
            waitForRendering(security)

            // A tab switch empties a flow.
            mouseClick(findChild(security, "security-password"))
            tryCompare(tab.stack, "depth", 3)
            tryCompare(tab.stack, "busy", false)
            model.codeRow.code = "123456"
            model.next()
            model.password = "abc12345"
            tab.guardTabVisible = false
            compare(model.step, 1)
            compare(model.password, "")
            compare(model.codeRow.code, "")
            compare(findChild(tab.stack.currentItem, "security-code").text, "", "the field shows it")
            tab.guardTabVisible = true
            back(tab)
            waitForRendering(security)

            // E-mail: the window read, step 1, step 2, complete.
            mouseClick(findChild(security, "security-email"))
            tryCompare(tab.stack, "depth", 3)
            tryCompare(tab.stack, "busy", false)
            const email = tab.stack.currentItem
            const flow = rig.screens.account.emailChange
            verify(flow.checking)
            shot(tab, "email-checking")
            answerLast("GET /api/user/account-security", '{"confirmed":false,"minutesLeft":0}')
            tryCompare(flow, "checking", false)
            flow.codeRow.code = "111222"
            shot(tab, "email-step1")
            mouseClick(findChild(email, "email-confirm"))
            answerLast("POST", "{}")
            answerLast("GET /api/user/account-security", '{"confirmed":true,"minutesLeft":120}')
            tryCompare(flow, "step", 2)
            const address = findChild(email, "new-email")
            flow.email = "new@example.com "  // as typed, with a trailing space
            compare(address.text, "new@example.com ")
            mouseClick(findChild(email, "security-code-send"))
            tryVerify(() => rig.lastField("action") === "SEND_NEW_EMAIL_CODE")
            compare(rig.lastField("email"), "new@example.com")
            answerLast("POST", "{}")
            tryCompare(findChild(email, "email-sent-notice"), "visible", true)
            flow.codeRow.code = "333444"
            shot(tab, "email-step2")
            mouseClick(findChild(email, "email-change"))
            tryVerify(() => rig.lastField("action") === "CHANGE_EMAIL")
            answerLast("POST", "{}")
            tryCompare(findChild(email, "security-success"), "visible", true)
            compare(findChild(email, "security-success-detail").text, "new@example.com")
            shot(tab, "email-complete")
        }
    }
}
