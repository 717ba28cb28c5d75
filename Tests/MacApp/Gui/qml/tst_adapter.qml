// The store's adapter as a view sees it: a change made by the store reaches bindings, a write of refreshInterval
// with the value it already has still calls the setter (its notice shows again), and the line list follows the
// catalogue the store applies; the updates family reaches the store's update check.
import QtQuick
import QtTest
import "qrc:/tovek/shell"

Item {
    id: root
    width: 480
    height: 320

    NoticeOverlay { id: overlay; notice: rig.store.notice }
    Text { id: modeText; y: 280; text: rig.store.settings.mode }
    Text { id: selectedText; y: 300; text: rig.store.catalogue.selectedID }
    ListView {
        id: lines
        y: 120
        width: 200
        height: 150
        model: rig.store.catalogue.endpoints
        delegate: Text { text: lineID + " " + host }
    }
    SignalSpy { id: intervalSpy; target: rig.store.settings; signalName: "refreshIntervalChanged" }
    SignalSpy { id: writeSpy }

    TestCase {
        name: "StoreAdapter"
        when: windowShown

        function cleanup() {
            rig.advance(130000)  // every notice has ended
            tryCompare(overlay, "bubble", null)
        }

        function test_aChangeOfTheStoreReachesBindings() {
            rig.store.settings.selectMode("global")  // the store's own operation, not the property's setter
            compare(modeText.text, "global")
            rig.store.settings.mode = "rules"
            compare(modeText.text, "rules")
            compare(rig.store.settings.mode, "rules")
        }

        function test_writingRefreshIntervalWithItsOwnValueShowsTheNotice() {
            compare(overlay.bubble, null)
            intervalSpy.clear()
            rig.store.settings.refreshInterval = rig.store.settings.refreshInterval
            compare(intervalSpy.count, 1, "the setter ran for an equal value")
            verify(rig.store.notice.present)
            tryCompare(overlay.bubble, "opacity", 1)
            compare(overlay.bubble.text, "自动更新频率已设为 60 分钟")
            grabImage(root).save(rig.artifact("adapter-refresh-interval-notice.png"))
        }

        // Each of these writes reaches the store's setter, whose observer runs after every assignment, so the
        // field is announced again although its value stayed.
        function test_aWriteOfItsOwnValueStillCallsTheSetter_data() {
            return [
                { tag: "refreshInterval", family: rig.store.settings, property: "refreshInterval" },
                { tag: "mode", family: rig.store.settings, property: "mode" },
                { tag: "policy", family: rig.store.settings, property: "policy" },
                { tag: "selection", family: rig.store.catalogue, property: "selection" },
            ]
        }
        function test_aWriteOfItsOwnValueStillCallsTheSetter(row) {
            writeSpy.target = row.family
            writeSpy.signalName = row.property + "Changed"
            writeSpy.clear()
            const before = row.family[row.property]
            row.family[row.property] = before
            compare(writeSpy.count, 1)
            compare(row.family[row.property], before)
        }

        // The updates family: the settings row's content, and its manual check asking the store's control API for
        // the release list, busy until the answer.
        function test_theUpdatesFamilyShowsTheRowAndChecksThroughTheStore() {
            const updates = rig.store.updates
            verify(updates)
            compare(updates.settingsRow.title, "软件更新")
            compare(updates.settingsRow.button, "检测更新")
            compare(updates.dialog.shown, false)
            rig.signIn(true)
            updates.check()
            rig.advance(0)
            compare(rig.pendingUpdateLists(), 1)
            compare(updates.settingsRow.button, "正在检测…")
            compare(updates.settingsRow.buttonEnabled, false)
            rig.answerUpdateLists()
            rig.advance(0)
            compare(updates.settingsRow.button, "检测更新")
            compare(updates.settingsRow.footnote, "当前没有可用的原生 Mac 更新。")
            rig.signIn(false)
        }

        function test_theLineListFollowsTheAppliedCatalogue() {
            rig.publishEndpoints(["hk-1", "jp-1", "sg-1"])
            compare(lines.count, 3)
            compare(rig.store.catalogue.endpoints.idAt(1), "jp-1")
            compare(selectedText.text, "hk-1", "the first line is the one a start uses")
            rig.publishEndpoints(["jp-1"])
            compare(lines.count, 1)
            compare(rig.store.catalogue.endpoints.idAt(0), "jp-1")
            compare(selectedText.text, "jp-1")
            grabImage(root).save(rig.artifact("adapter-lines.png"))
        }
    }
}
