// The update dialog in each phase of the update model (offering, downloading, committing with its cancel button
// disabled, downloaded elsewhere) and the settings row, bound to the view model over the headless update rig; the
// buttons reach the model. Screenshots of each phase go to the artifacts.
import QtQuick
import QtQuick.Controls
import QtTest
import "qrc:/tovek/update"

Item {
    id: root
    width: 640
    height: 560

    UpdateDialog {
        id: dialog
        update: updates.face ? updates.face.dialog : ({ title: "", version: "", stage: "", progressValue: 0,
                                                         progressTotal: 0, amounts: "", speed: "", status: "",
                                                         buttons: "offer", cancelEnabled: true, dismissable: true,
                                                         shown: false })
        onCancelUpdate: updates.face.cancelUpdate()
        onSnooze: updates.face.snooze()
        onDownload: updates.face.download()
        onReveal: updates.face.reveal()
        onDone: updates.face.done()
        onDismissed: updates.face.dismissed()
    }
    UpdateSettingsRow {
        id: row
        width: 400
        x: 20
        y: 20
        row: updates.face ? updates.face.settingsRow : ({ title: "", button: "", buttonEnabled: false, footnote: "" })
        onCheck: updates.face.check()
    }

    TestCase {
        name: "UpdateViews"
        when: windowShown

        // The buttons below `item` that are visible, by their text.
        function buttons(item, found) {
            found = found || ({})
            for (let i = 0; i < item.children.length; ++i) {
                const child = item.children[i]
                if (child instanceof Button && child.visible) found[child.text] = child
                buttons(child, found)
            }
            return found
        }
        // The dialog's visible buttons, by their text.
        function dialogButtons() {
            const found = {}
            for (let i = 0; i < dialog.contentChildren.length; ++i)
                buttons(dialog.contentChildren[i], found)
            return found
        }
        function shot(name) {
            grabImage(root.Window.window.contentItem).save(rig.artifact(name))
        }

        function test_eachPhase_data() {
            return [
                { tag: "offering", buttons: ["稍后再说", "立即更新"], cancel: undefined, closable: true,
                  status: "发现新版本 ", stage: "" },
                { tag: "downloading", buttons: ["取消更新"], cancel: true, closable: false,
                  status: "发现新版本 ", stage: "正在下载…" },
                { tag: "committing", buttons: ["取消更新"], cancel: false, closable: false,
                  status: "正在安装并重新启动…", stage: "正在下载…" },
                { tag: "downloaded elsewhere", buttons: ["打开下载位置", "完成"], cancel: undefined, closable: true,
                  status: "下载与校验已完成。", stage: "正在下载…" },
            ]
        }
        function test_eachPhase(data) {
            updates.reach(data.tag)
            tryCompare(dialog, "opened", true)
            const shown = dialogButtons()
            compare(Object.keys(shown).sort(), data.buttons.slice().sort())
            if (data.cancel !== undefined) compare(shown["取消更新"].enabled, data.cancel)
            compare(dialog.closePolicy !== Popup.NoAutoClose, data.closable)
            compare(updates.face.dialog.status.startsWith(data.status), true, updates.face.dialog.status)
            compare(updates.face.dialog.stage, data.stage)
            if (data.stage !== "") compare(updates.face.dialog.amounts, "25% · 1 KiB / 4 KiB")
            shot("update-dialog-" + data.tag.replace(" ", "-") + ".png")
            if (!data.closable) {
                keyClick(Qt.Key_Escape)
                wait(50)
                compare(dialog.opened, true, "busy: Escape does not close it")
            }
        }

        function test_theCommittingCancelButtonIgnoresAClick() {
            updates.reach("committing")
            tryCompare(dialog, "opened", true)
            const cancel = dialogButtons()["取消更新"]
            mouseClick(cancel)
            updates.settle()
            compare(updates.face.dialog.status, "正在安装并重新启动…")
            compare(updates.face.dialog.cancelEnabled, false)
        }

        function test_laterHidesTheOfferAndRevealShowsTheDownload() {
            updates.reach("offering")
            tryCompare(dialog, "opened", true)
            mouseClick(dialogButtons()["稍后再说"])
            updates.settle()
            tryCompare(dialog, "visible", false)

            updates.reach("downloaded elsewhere")
            tryCompare(dialog, "opened", true)
            mouseClick(dialogButtons()["打开下载位置"])
            verify(updates.revealed().startsWith("file:///"), updates.revealed())
            verify(updates.revealed().endsWith(".zip"), updates.revealed())
            compare(updates.quits, 0, "no commit: closing does not quit")
        }

        function test_theSettingsRow() {
            updates.reach("idle")
            compare(dialog.visible, false)
            let shown = buttons(row)
            compare(Object.keys(shown), ["检测更新"])
            verify(shown["检测更新"].enabled)
            verify(row.row.footnote.startsWith("当前版本 "), row.row.footnote)
            mouseClick(shown["检测更新"])
            compare(updates.checks, 1)
            shot("update-settings-row-idle.png")

            updates.reach("downloading")
            tryCompare(dialog, "opened", true)
            shown = buttons(row)
            compare(Object.keys(shown), ["正在检测…"])
            compare(shown["正在检测…"].enabled, false)
            verify(row.row.footnote.startsWith("发现新版本 "), row.row.footnote)
            shot("update-settings-row-busy.png")
        }
    }
}
