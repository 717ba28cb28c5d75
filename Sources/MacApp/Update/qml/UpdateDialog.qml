// The update dialog: a modal sheet over the main window while the model's showDialog is true. Everything shown
// comes from `update` (the UpdateDialogContent of the model, through the store's Qt adapter); the buttons only
// call the adapter. While the model is busy the dialog cannot be closed by the user (NoAutoClose).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Dialog {
    id: dialog
    required property var update   // title, version, stage, progressValue, progressTotal, amounts, speed, status,
                                   // buttons ("cancel", "offer", "downloaded"), cancelEnabled, dismissable, shown
    signal cancelUpdate()
    signal snooze()
    signal download()
    signal reveal()
    signal done()
    signal dismissed()            // any close: the adapter clears a pending restart and quits

    modal: true
    visible: update.shown
    width: 440
    padding: 28
    anchors.centerIn: parent
    closePolicy: update.dismissable ? Popup.CloseOnEscape | Popup.CloseOnPressOutside : Popup.NoAutoClose
    onClosed: dismissed()

    ColumnLayout {
        anchors.fill: parent
        spacing: 20
        // Qualified throughout: inside an item a bare `update` is the item's own update() method.
        Accessible.role: Accessible.Dialog
        Accessible.name: dialog.update.title

        Label { text: dialog.update.title; font.bold: true; font.pixelSize: 22 }
        Label {
            visible: dialog.update.version !== ""
            text: dialog.update.version
            font.pixelSize: 17
            font.weight: Font.DemiBold
        }
        Label { visible: dialog.update.stage !== ""; text: dialog.update.stage }
        ProgressBar {
            visible: dialog.update.stage !== ""
            Layout.fillWidth: true
            from: 0
            to: dialog.update.progressTotal > 0 ? dialog.update.progressTotal : 1
            value: dialog.update.progressValue
        }
        Label {
            visible: dialog.update.amounts !== ""
            text: dialog.update.amounts
            font.pixelSize: 13
            opacity: 0.6
        }
        Label { visible: dialog.update.speed !== ""; text: dialog.update.speed; font.pixelSize: 13; opacity: 0.6 }
        Label {
            visible: dialog.update.status !== ""
            text: dialog.update.status
            font.pixelSize: 15
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        RowLayout {
            Layout.fillWidth: true
            Button {
                visible: dialog.update.buttons === "cancel"
                text: "取消更新"
                enabled: dialog.update.cancelEnabled
                onClicked: dialog.cancelUpdate()
            }
            Button { visible: dialog.update.buttons === "offer"; text: "稍后再说"; onClicked: dialog.snooze() }
            Button {
                visible: dialog.update.buttons === "downloaded"
                text: "打开下载位置"
                onClicked: dialog.reveal()
            }
            Item { Layout.fillWidth: true; visible: dialog.update.buttons !== "cancel" }
            Button {
                visible: dialog.update.buttons === "offer"
                text: "立即更新"
                highlighted: true
                onClicked: dialog.download()
            }
            Button { visible: dialog.update.buttons === "downloaded"; text: "完成"; onClicked: dialog.done() }
        }
    }
}
