// The routes, usage, per-process and licence pages drawn: the column rules at 839/840 and 779/780 points, light and
// dark, folded groups across a tab switch, the per-process page idle while its tab is hidden, the licence text
// exactly and selectable or refused, the version's fallback, and service text shown as plain text.
import QtQuick
import QtQuick.Controls
import QtTest
import Tovek.Style
import "qrc:/tovek/tabs"

Item {
    id: root
    width: 900
    height: 700

    property string hostile: ""

    RoutesScreen { id: routesPage; anchors.fill: parent; routes: tabs.routes; visible: false }
    UsageScreen { id: usagePage; anchors.fill: parent; usage: tabs.usage; visible: false }
    AboutScreen { id: aboutPage; anchors.fill: parent; about: tabs.about; visible: false }
    LicenseScreen { id: licensePage; anchors.fill: parent; about: tabs.about; visible: false }

    TestCase {
        name: "TabPages"
        when: windowShown

        function show(page) {
            for (const p of [routesPage, usagePage, aboutPage, licensePage]) p.visible = p === page
        }
        function init() {
            tabs.setDark(false)
            root.width = 900
        }

        function test_1_pagesAtTheColumnWidthsInLightAndDark() {
            const port = tabs.listen()
            root.hostile = "<img src=\"http://127.0.0.1:" + port + "/x\"><b>A</b>"
            tabs.publishLines(["东京 1", root.hostile, "首尔", "香港 2", "新加坡", "法兰克福"])
            tabs.publishUsage(root.hostile)
            for (const dark of [false, true]) {
                tabs.setDark(dark)
                tryCompare(GuardStyle, "dark", dark)
                const look = dark ? "dark" : "light"
                show(usagePage)
                for (const width of [839, 840]) {
                    root.width = width
                    wait(50)
                    const a = findChild(usagePage, "usage-block-a"), b = findChild(usagePage, "usage-block-b")
                    verify(a && b)
                    if (width >= 840) {
                        compare(b.y, a.y, "side by side at " + width)
                        verify(b.x > a.x + a.width - 1)
                    } else {
                        verify(b.y >= a.y + a.height, "one above the other at " + width)
                    }
                    grabImage(root).save(tabs.artifact("usage-" + width + "-" + look + ".png"))
                }
                show(routesPage)
                for (const width of [779, 780]) {
                    root.width = width
                    wait(50)
                    grabImage(root).save(tabs.artifact("routes-" + width + "-" + look + ".png"))
                }
                show(aboutPage)
                root.width = 780
                wait(50)
                grabImage(root).save(tabs.artifact("about-" + look + ".png"))
            }
        }

        function test_2_serviceTextIsPlainAndFetchesNothing() {
            show(routesPage)
            const name = findChild(routesPage, "route-name:l1")
            verify(name)
            compare(name.text, root.hostile)
            compare(name.textFormat, Text.PlainText)
            show(usagePage)
            wait(200)
            compare(tabs.connections(), 0, "nothing asked the listener for the image")
            grabImage(root).save(tabs.artifact("plain-text.png"))
        }

        function test_3_foldedGroupsSurviveATabSwitch() {
            show(routesPage)
            const label = findChild(routesPage, "route-group-label:group:asia")
            verify(label)
            const shown = id => findChild(routesPage, "route-row:" + id).visible
            verify(shown("l0"))
            mouseClick(label)
            tryVerify(() => !shown("l0"), 1000, "the folded group's rows are hidden")
            show(usagePage)
            show(routesPage)
            wait(50)
            verify(!shown("l0"), "still folded after the switch")
            verify(shown("l1"), "other groups stay open")
            grabImage(root).save(tabs.artifact("routes-folded.png"))
            mouseClick(findChild(routesPage, "route-group-label:group:asia"))
            tryVerify(() => shown("l0"))
        }

        function test_4_theProcessPageIsIdleWhileItsTabIsHidden() {
            show(usagePage)
            tabs.processTraffic(root.hostile, 3)
            mouseClick(findChild(usagePage, "process-usage-link"))
            tryVerify(() => findChild(usagePage, "process-usage-rows") !== null)
            const rows = findChild(usagePage, "process-usage-rows")
            tryVerify(() => { tabs.settle(); return rows.count === 3 }, 5000, "the first load")
            grabImage(root).save(tabs.artifact("process-usage.png"))
            usagePage.guardTabVisible = false
            tabs.processTraffic("later", 5)
            for (let i = 0; i < 3; ++i) {
                tabs.advance(3000)
                tabs.settle()
            }
            compare(rows.count, 3, "no reload while the tab is hidden")
            usagePage.guardTabVisible = true
            tryVerify(() => { tabs.settle(); return rows.count === 5 }, 5000, "showing the tab reloads at once")
        }

        function test_5_theLicencePageShowsTheFileExactlyAndSelectable() {
            show(licensePage)
            tabs.about.noticesSource = tabs.noticesFile
            const text = findChild(licensePage, "license-text")
            verify(text)
            const expected = tabs.readFile(tabs.noticesFile)
            verify(expected.length > 1000)
            compare(text.text === expected, true, "the generated file exactly")
            text.selectAll()
            compare(text.selectedText.length, expected.length)
            grabImage(root).save(tabs.artifact("licence.png"))
            tabs.about.noticesSource = tabs.invalidNotices()
            compare(text.text, "许可文件无法读取。")
            grabImage(root).save(tabs.artifact("licence-unreadable.png"))
        }

        function test_6_theAboutPageFallsBackToTheBuildVersion() {
            show(aboutPage)
            const subtitle = findChild(aboutPage, "page-subtitle")
            compare(subtitle.text, "版本 " + tabs.buildVersion)
        }
    }
}
