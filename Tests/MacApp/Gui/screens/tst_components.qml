// The connect button in its six states with and without reduce motion (title, indicator, symbol, the value read
// out, ring, glow, whether the 24 fps timeline runs, the ring fixed at 30°), and the number components: the
// traffic headline's figure and unit on one baseline, the allowance track's clamped fill, the identity card's
// selectable plain address, the collapsible card. Screenshots of each in both appearances.
import QtQuick
import QtTest
import "qrc:/tovek/shell"

Rectangle {
    id: root
    width: 480
    height: 560
    color: "#F7F5EB"

    GuardConnectionButton { id: button; x: 20; y: 20; width: 440 }
    Column {
        id: gallery
        x: 20
        y: 100
        width: 440
        spacing: 12
        TrafficHeadline { id: headline; value: "12.5 GB" }
        AllowanceTrack { id: track; width: 440; fraction: 0.25 }
        AccountIdentityCard { id: identity; width: 440; email: "<b>user</b>@example.com" }
        CollapsibleUsageCard {
            id: usage
            width: 440
            title: "本月用量"
            identifier: "usage-card"
            onToggled: (open) => usage.expanded = open
            summary: Component { AllowanceTrack { fraction: 0.6 } }
            details: Component { Text { text: "细节" } }
        }
    }

    TestCase {
        name: "Components"
        when: windowShown

        function shot(name) {
            for (const dark of [false, true]) {
                rig.setDark(dark)
                root.color = dark ? "#121A17" : "#F7F5EB"
                waitForRendering(root)
                grabImage(root).save(rig.artifact("components-" + name + (dark ? "-dark" : "-light") + ".png"))
            }
            rig.setDark(false)
            root.color = "#F7F5EB"
        }

        function test_theConnectButtonsSixStates_data() {
            const rows = [
                ["idle", "开启守护", "none", "arrow.right", "开启守护", false, false],
                ["preparing", "正在准备规则…", "progress", "shield.lefthalf.filled", "正在准备规则…", true, false],
                ["connecting", "正在连接…", "progress", "shield.lefthalf.filled", "正在连接…", true, false],
                ["stopping", "正在结束守护…", "progress", "shield.lefthalf.filled", "正在结束守护…", true, false],
                ["active", "结束本次守护", "activeDot", "checkmark.shield.fill", "守护已开启", false, true],
                ["recovering", "正在恢复连接…", "none", "arrow.right", "正在恢复连接…", false, false],
            ]
            const data = []
            for (const reduce of [false, true]) {
                for (const r of rows) {
                    data.push({ tag: r[0] + (reduce ? "-reduced" : ""), state: r[0], title: r[1], indicator: r[2],
                                symbol: r[3], value: r[4], ring: r[5], glow: r[6], reduce: reduce })
                }
            }
            return data
        }
        function test_theConnectButtonsSixStates(row) {
            button.reduceMotion = row.reduce
            button.buttonState = row.state
            button.title = ""
            const found = findChild(root, "guard-connection-button")
            verify(found === button, "found by its identifier")
            compare(findChild(button, "connection-button-title").text, row.title)
            compare(button.Accessible.description, row.value)
            compare(findChild(button, "connection-button-symbol").symbolName, row.symbol)
            compare(button.look.indicator, row.indicator)
            compare(findChild(button, "connection-ring").visible, row.ring)
            compare(findChild(button, "connection-glow").visible, row.glow)
            compare(findChild(button, "connection-timeline").running, row.ring && !row.reduce,
                    "the timeline runs only in working states without reduce motion")
            if (row.ring && row.reduce) compare(button.ringDegrees, 30, "the ring stands at 30°")
            if (row.ring && !row.reduce) {
                const before = button.ringDegrees
                tryVerify(() => button.ringDegrees !== before, 1000, "the ring turns")
            }
            shot("button-" + row.tag)
            button.title = "取消连接"
            compare(findChild(button, "connection-button-title").text, "取消连接")
            compare(button.Accessible.description, row.value, "a caller title never changes the value read out")
        }

        function test_aDisabledButtonIsDrawnAtHalfOpacity() {
            button.buttonState = "idle"
            button.enabled = false
            tryCompare(button, "opacity", 0.5)
            button.enabled = true
            tryCompare(button, "opacity", 1)
        }

        function test_theNumberComponents() {
            const figure = findChild(headline, "headline-figure")
            const unit = findChild(headline, "headline-unit")
            compare(figure.text, "12.5")
            compare(unit.text, "GB")
            verify(unit.visible)
            compare(unit.y + unit.baselineOffset, figure.y + figure.baselineOffset, "one baseline")
            compare(headline.Accessible.name, "12.5 GB")
            headline.value = "980"
            verify(!unit.visible, "no unit without white space")
            headline.value = "12.5\u00a0GB"
            compare(figure.text, "12.5")
            compare(unit.text, "GB")
            const fill = findChild(track, "allowance-fill")
            compare(fill.width, 110, "a quarter of the track")
            track.fraction = 1.7
            compare(fill.width, 440, "clamped to the whole track")
            track.fraction = -3
            verify(!fill.visible)
            track.fraction = NaN
            verify(!fill.visible, "indeterminate: only the track")
            track.fraction = 0.25
            const email = findChild(identity, "account-email")
            compare(email.text, "<b>user</b>@example.com")
            compare(email.textFormat, TextEdit.PlainText)
            verify(email.readOnly && email.selectByMouse, "selectable, not editable")
            const header = findChild(usage, "usage-card")
            compare(header.Accessible.description, "已折叠")
            mouseClick(header)
            verify(usage.expanded)
            compare(header.Accessible.description, "已展开")
            shot("gallery")
            mouseClick(header)
            verify(!usage.expanded)
        }
    }
}
