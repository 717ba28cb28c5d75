// The check card and the diagnostics screen: the card fresh, running (the progress with U+3000), passed, failed,
// cancelling and stale, in light and dark, and narrow; the screen in its receipt states; copying the receipt; the
// send confirmation; buttons disabled while busy or running. Screenshots go to the artifact folder.
import QtQuick
import QtQuick.Controls
import QtTest
import "qrc:/tovek/checklist"

Item {
    id: root
    width: 640
    height: 2200

    Loader {
        id: loader
        anchors.fill: parent
        active: false
        sourceComponent: DiagnosticsScreen { screen: rig.screen; dark: root.dark }
    }
    property bool dark: false

    TestCase {
        name: "DiagnosticsScreen"
        when: windowShown

        function init() {
            root.dark = false
            root.width = 640
            rig.reset()
            loader.active = true
            rig.settle()
            waitForRendering(loader.item)
        }
        function cleanup() {
            loader.active = false
            rig.finish()
        }
        // Clicks a control once the layout has settled (a wrapped text changes heights in a later pass).
        function click(name) {
            waitForRendering(loader.item)
            mouseClick(find(name))
        }
        function find(name) {
            const item = findChild(loader.item, name)
            verify(item !== null, name)
            return item
        }
        function shoot(name) {
            wait(50)
            grabImage(root).save(rig.artifact("checklist-" + name + ".png"))
        }
        function status(row) { return find("check-status-" + row).text }

        function test_freshCardInLightAndDark() {
            compare(find("check-heading-text").text, "待检查")
            compare(find("check-button").text, "开始检查")
            for (let row = 0; row < 9; ++row)
                compare(status(row), "待检查")
            shoot("fresh-light")
            root.dark = true
            shoot("fresh-dark")
        }

        function test_runningShowsTheProgressWithAnIdeographicSpace() {
            rig.signIn()
            rig.prepareConnection()
            click("check-button")
            rig.finish()
            compare(find("check-heading-text").text, "检查中 · 5/9\u3000授权与特权 Core")
            compare(find("check-button").text, "取消检查")
            compare(status(4), "检查中")
            verify(!find("regenerate").enabled, "no regeneration while running")
            shoot("running-light")
            root.dark = true
            shoot("running-dark")
            click("check-button")
            compare(find("check-heading-text").text, "正在取消并清理本轮检查…")
            shoot("cancelling")
            rig.advance(150)
            compare(find("check-heading-text").text, "检查已取消。")
            compare(status(4), "已取消")
        }

        function test_passedThenStale() {
            rig.connectGuard()
            click("check-button")
            rig.finish()
            compare(find("check-heading-text").text, "本次检查通过，已验证应用请求经过TUN和当前线路。")
            compare(find("check-button").text, "重新检查")
            compare(status(0), "未见外部接管")
            compare(status(8), "通过")
            verify(find("diagnostic-preview").text.indexOf("check=") >= 0, "the preview shows the run's summary")
            compare(find("receipt-state").text, "仅本地生成，尚未上传")
            shoot("passed-light")
            root.dark = true
            shoot("passed-dark")
            rig.invalidate()
            compare(find("check-heading-text").text, "上次结果已失效。请按当前账号、网络与线路重新检查。")
            for (let row = 0; row < 9; ++row)
                compare(status(row), "已失效")
            shoot("stale-dark")
            root.dark = false
            shoot("stale-light")
        }

        function test_failedRowsReadNotPassedOrTheirWord() {
            rig.failLookup()
            rig.connectGuard()
            click("check-button")
            rig.finish()
            compare(find("check-heading-text").text, "检查停在「路由与 DNS」。")
            compare(status(7), "未验证")
            compare(status(8), "未执行")
            shoot("failed-light")
            root.dark = true
            shoot("failed-dark")
        }

        function test_narrowMovesTheStatusUnderTheTitle() {
            rig.signIn()
            click("check-button")
            rig.finish()
            const wide = find("check-status-4")
            const wideY = wide.mapToItem(root, 0, 0).y
            root.width = 230
            wait(50)
            const narrowStatus = find("check-status-4")
            verify(narrowStatus.mapToItem(root, 0, 0).x < 140, "the status starts under the title")
            shoot("narrow")
        }

        function test_copySendAndBusy() {
            rig.connectGuard()
            click("check-button")
            rig.finish()
            const id = find("receipt-id").text
            verify(id.startsWith("TVD-"))
            click("copy-receipt")
            compare(rig.clipboardText(), id + "\n仅本地生成，尚未上传")
            const send = find("send")
            verify(send.visible && send.enabled)
            mouseClick(send)
            const dialog = loader.item.confirmation
            tryCompare(dialog, "opened", true)
            shoot("confirm-send")
            compare(rig.ticketPosts(), 0, "nothing is sent before the confirmation")
            mouseClick(findChild(dialog, "confirm-send-button"))
            rig.settle()
            compare(rig.ticketPosts(), 1)
            rig.setBusy(true)
            verify(!find("send").enabled, "no second send while busy")
            verify(!find("regenerate").enabled)
            shoot("sending")
        }
    }
}
