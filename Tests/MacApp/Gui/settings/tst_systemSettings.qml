// The system settings page and the pages it pushes, over the real store: the authorisation card in each state
// (a scripted broker whose prompts the test answers), a refused switch springing back, every navigation row
// pushing its page, the refresh mark and the row's detail following the store, the China rules page's states over
// real bundle files, the connection preferences while connected and recovering. Screenshots in the artifacts.
import QtQuick
import QtQuick.Controls
import QtTest
import "qrc:/tovek/shell"
import "qrc:/tovek/update"

Rectangle {
    id: root
    width: 620
    height: 900
    color: "#F7F5EB"

    StackView { id: stack; anchors.fill: parent }
    UpdateSettingsRow {
        id: hostileRow
        visible: false
        width: 572
        row: ({title: "软件更新", button: "检测更新", buttonEnabled: true, footnote: ""})
    }

    TestCase {
        name: "SystemSettings"
        when: windowShown

        function shot(name) {
            waitForRendering(root)
            grabImage(root).save(rig.artifact("settings-" + name + ".png"))
        }
        function find(name) { return findChild(stack.currentItem, name) }
        function settle(check, what) { tryVerify(() => { rig.pump(); return check() }, 5000, what) }
        function openSystem() {
            stack.clear()
            stack.push("qrc:/tovek/shell/SystemSettingsPage.qml", {settings: rig.settings, store: rig.store})
            tryCompare(stack, "busy", false)
        }
        function cardStatus() { return find("core-authorization-status").text }

        function cleanup() {
            rig.holdRuleCheck(false)
            rig.setPhase("disconnected")
            stack.clear()
        }

        function test_theAuthorisationCardInEachState() {
            rig.holdRuleCheck(true)
            rig.setBroker("notRegistered", true)
            openSystem()
            compare(cardStatus(), "正在检查授权状态…")
            verify(!find("core-authorization-action").visible)
            shot("authorization-checking")
            rig.holdRuleCheck(false)
            const rows = [
                ["unavailable", "enabled", false, "连接时由系统弹出管理员密码提示确认权限。", ""],
                ["enabled", "enabled", true, "已授权，日常启动与连接无需重复输入管理员密码。", ""],
                ["approval", "requiresApproval", true, "等待系统授权。允许一次后，日常启动与连接无需重复授权。", "打开系统授权设置"],
                ["missing", "missing", true, "首次使用需要允许托维的后台连接组件。", "启用一次授权"],
                ["not-registered", "notRegistered", true, "首次使用需要允许托维的后台连接组件。", "启用一次授权"]]
            for (const [shotName, state, available, status, button] of rows) {
                rig.setBroker(state, available)
                openSystem()
                settle(() => cardStatus() === status, shotName + ": " + cardStatus())
                const action = find("core-authorization-action")
                compare(action.visible, button !== "", shotName)
                if (button !== "") compare(action.text, button)
                shot("authorization-" + shotName)
            }
            // The prompt is awaited with the button disabled; refused, the failure line shows.
            const action = find("core-authorization-action")
            mouseClick(action)
            settle(() => rig.promptsWaiting() === 1)
            verify(!action.enabled, "disabled while the prompt waits")
            rig.answerPrompt("ADMIN_AUTHORIZATION_FAILED")
            settle(() => action.enabled)
            compare(find("core-authorization-failure").text, "连接组件未能启用，请确认托维位于应用程序目录后重试。")
            shot("authorization-failure")
            // Granted: the state is read again.
            mouseClick(action)
            settle(() => rig.promptsWaiting() === 1)
            rig.answerPrompt("")
            settle(() => cardStatus() === "已授权，日常启动与连接无需重复输入管理员密码。")
            verify(!action.visible)
        }

        function test_aRefusedSwitchSpringsBackAndTheIconSwitchTakesAtOnce() {
            rig.setBroker("enabled", true)
            openSystem()
            const login = find("start-at-login")
            verify(!login.checked)
            rig.failLoginItem(true)
            mouseClick(login)
            tryCompare(login, "checked", false)
            compare(rig.store.connection.error, "开机启动设置未能保存，请确认应用仍在原安装位置后重试。")
            shot("system-refused-login-item")
            rig.setError("")
            rig.failLoginItem(false)
            mouseClick(login)
            tryCompare(login, "checked", true)
            const icon = find("status-bar-icon")
            verify(icon.checked)
            mouseClick(icon)
            tryCompare(icon, "checked", false)
            compare(rig.store.settings.showStatusBarIcon, false)
            mouseClick(icon)
            tryCompare(icon, "checked", true)
            mouseClick(login)
            tryCompare(login, "checked", false)
        }

        function test_everyRowPushesItsPageAndTheRefreshChoiceShowsOnReturn() {
            rig.setBroker("enabled", true)
            openSystem()
            settle(() => cardStatus() === "已授权，日常启动与连接无需重复输入管理员密码。")
            shot("system")
            const rows = [["china-rules-entry", "china-rules-page"],
                          ["connection-preferences-entry", "connection-preferences-page"],
                          ["refresh-interval-entry", "subscription-refresh-page"]]
            for (const [entry, page] of rows) {
                mouseClick(find(entry))
                tryCompare(stack, "busy", false)
                compare(stack.currentItem.objectName, page)
                compare(stack.depth, 2)
                if (page === "subscription-refresh-page") {
                    const mark = (minutes) => findChild(find("refresh-interval-" + minutes), "refresh-mark")
                    compare(mark(60).opacity, 1)
                    mouseClick(find("refresh-interval-1440"))
                    tryVerify(() => mark(1440).opacity === 1)
                    compare(mark(60).opacity, 0)
                    compare(mark(360).opacity, 0)
                    compare(stack.depth, 2, "the page stays open")
                    shot("refresh")
                }
                stack.pop()
                tryCompare(stack, "busy", false)
            }
            compare(findChild(find("refresh-interval-entry"), "entry-detail").text, "24 小时")
            rig.store.settings.refreshInterval = 60  // as the routes tab sets it
            tryCompare(findChild(find("refresh-interval-entry"), "entry-detail"), "text", "60 分钟")
        }

        function test_theChinaRulesPageInEachState() {
            rig.forgetRuleBundle()
            rig.holdRuleCheck(true)
            stack.clear()
            stack.push("qrc:/tovek/shell/ChinaRulesPage.qml", {settings: rig.settings, store: rig.store})
            tryCompare(stack, "busy", false)
            compare(find("china-rules-status").text, "正在检查本地规则")
            verify(find("china-rules-progress").visible)
            verify(!find("china-rules-download").enabled, "no download while the check runs")
            shot("china-rules-checking")
            rig.holdRuleCheck(false)
            settle(() => find("china-rules-status").text === "尚无完整的本地规则", find("china-rules-status").text)
            compare(find("china-rules-download").text, "下载国内分流规则")
            verify(find("china-rules-download").enabled)
            shot("china-rules-missing")

            rig.storeRuleBundle(12345)
            stack.pop(); stack.clear()
            stack.push("qrc:/tovek/shell/ChinaRulesPage.qml", {settings: rig.settings, store: rig.store})
            settle(() => find("china-rules-status").text === "本地规则可用")
            verify(find("china-rules-receipt").visible)
            compare(find("receipt-域名").text, "12,345 条", "digit grouping of the locale")
            compare(find("receipt-IP 网段").text, "2 条")
            compare(find("china-rules-download").text, "重新下载规则")
            shot("china-rules-available")

            rig.setPhase("connected")
            verify(!find("china-rules-download").enabled)
            verify(find("china-rules-note").visible)
            shot("china-rules-connected")
            rig.setPhase("failed")
            verify(find("china-rules-download").enabled)
            verify(!find("china-rules-note").visible)
            rig.setPhase("disconnected")

            mouseClick(find("china-rules-download"))
            settle(() => rig.ruleDownloadsWaiting() === 1)
            compare(find("china-rules-download").text, "正在下载规则…")
            verify(!find("china-rules-download").enabled)
            verify(!find("china-rules-note").visible)
            shot("china-rules-downloading")
            rig.answerRuleDownload(false)
            settle(() => find("china-rules-download").enabled)
            verify(find("china-rules-receipt").visible, "a failed download keeps the receipt rows")
            rig.setError("")
        }

        // A status carrying a service's markup shows as it stands: nothing rendered, no image fetched.
        function test_aHostileUpdateStatusShowsLiterally() {
            stack.clear()
            const hostile = "<b>更新失败</b><img src=\"" + rig.listenerURL() + "\"><a href=\"http://127.0.0.1/\">链接</a>"
            hostileRow.row = {title: "软件更新", button: "检测更新", buttonEnabled: true, footnote: hostile}
            hostileRow.visible = true
            const footnote = findChild(hostileRow, "update-footnote")
            waitForRendering(hostileRow)
            wait(300)
            compare(footnote.text, hostile)
            compare(footnote.lineCount >= 1, true)
            verify(footnote.contentWidth > 300, "the markup is drawn as its characters")
            compare(rig.listenerHits(), 0, "no request reached the listener")
            shot("update-row-hostile")
            hostileRow.visible = false
        }

        function test_theConnectionPreferencesWhileConnectedAndRecovering() {
            stack.clear()
            stack.push("qrc:/tovek/shell/ConnectionPreferencesPage.qml", {settings: rig.settings, store: rig.store})
            tryCompare(stack, "busy", false)
            rig.connectTunnel()
            settle(() => rig.settings.connection.tunStatus !== "独立开关；全部关闭时停止连接")
            shot("connection-preferences-connected")
            rig.coreRecovers(true, false, "")
            settle(() => { rig.advance(2000); return rig.settings.connection.tunStatus.startsWith("等待恢复") })
            verify(find("tun-mode").enabled, "the TUN row stays enabled while recovering")
            shot("connection-preferences-recovering")
            rig.coreRecovers(false, false, "")
        }
    }
}
