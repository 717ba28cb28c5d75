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
    Accessible.name: update.title

    ColumnLayout {
        anchors.fill: parent
        spacing: 20

        Label { text: update.title; font.bold: true; font.pixelSize: 22 }
        Label { visible: update.version !== ""; text: update.version; font.pixelSize: 17; font.weight: Font.DemiBold }
        Label { visible: update.stage !== ""; text: update.stage }
        ProgressBar {
            visible: update.stage !== ""
            Layout.fillWidth: true
            from: 0
            to: update.progressTotal > 0 ? update.progressTotal : 1
            value: update.progressValue
        }
        Label { visible: update.amounts !== ""; text: update.amounts; font.pixelSize: 13; opacity: 0.6 }
        Label { visible: update.speed !== ""; text: update.speed; font.pixelSize: 13; opacity: 0.6 }
        Label { visible: update.status !== ""; text: update.status; font.pixelSize: 15; wrapMode: Text.Wrap
                Layout.fillWidth: true }

        RowLayout {
            Layout.fillWidth: true
            Button {
                visible: update.buttons === "cancel"
                text: "取消更新"
                enabled: update.cancelEnabled
                onClicked: dialog.cancelUpdate()
            }
            Button { visible: update.buttons === "offer"; text: "稍后再说"; onClicked: dialog.snooze() }
            Button { visible: update.buttons === "downloaded"; text: "打开下载位置"; onClicked: dialog.reveal() }
            Item { Layout.fillWidth: true; visible: update.buttons !== "cancel" }
            Button {
                visible: update.buttons === "offer"
                text: "立即更新"
                highlighted: true
                onClicked: dialog.download()
            }
            Button { visible: update.buttons === "downloaded"; text: "完成"; onClicked: dialog.done() }
        }
    }
}
