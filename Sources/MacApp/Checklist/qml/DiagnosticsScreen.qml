// The page "连接诊断": the check card, the report preview with its receipt, sending and reconciling, and the
// reports sent before. The screen's adapter (`screen`) holds one checklist for the page's life; the page tells it
// when it appears and disappears (a push and a pop, not a tab switch).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovek.Style

Rectangle {
    id: page
    property var screen
    property bool dark: GuardStyle.dark
    readonly property string title: "连接诊断"
    readonly property color secondary: Qt.rgba(GuardStyle.ink.r, GuardStyle.ink.g, GuardStyle.ink.b, 0.62)
    property alias confirmation: confirmSend
    color: GuardStyle.paper

    Component.onCompleted: screen.appeared()
    Component.onDestruction: screen.disappeared()

    component ActionButton: Button {
        id: button
        contentItem: Label {
            text: button.text
            color: "white"
            font: GuardStyle.headline
            horizontalAlignment: Text.AlignHCenter
        }
        background: Rectangle {
            radius: 12
            color: GuardStyle.actionInk
            opacity: button.down ? 0.75 : button.enabled ? 1 : 0.45
        }
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: Math.min(parent.width, 620)
            spacing: 22
            Item { implicitHeight: 2 }
            ColumnLayout {
                spacing: 4
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Label { text: "CONNECTION CHECK"; font: GuardStyle.footnote; color: GuardStyle.amber }
                Label { text: "看看连接状况。"; font: GuardStyle.title2; color: GuardStyle.ink }
            }
            DiagnosticCheckCard {
                id: card
                objectName: "check-card"
                screen: page.screen
                dark: page.dark
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
            }
            Rectangle {
                objectName: "preview-card"
                radius: 18
                color: GuardStyle.surface
                implicitHeight: previewColumn.implicitHeight + 36
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                ColumnLayout {
                    id: previewColumn
                    anchors.fill: parent
                    anchors.margins: 18
                    spacing: 16
                    RowLayout {
                        Layout.fillWidth: true
                        Label { text: "诊断日志"; font: GuardStyle.headline; color: GuardStyle.ink }
                        Item { Layout.fillWidth: true }
                        ToolButton {
                            objectName: "regenerate"
                            text: "↻"
                            implicitWidth: 36
                            implicitHeight: 36
                            enabled: page.screen.regenerateEnabled
                            opacity: enabled ? 1 : 0.45
                            Accessible.name: "重新生成诊断结果"
                            onClicked: page.screen.regenerate()
                        }
                    }
                    Rectangle {
                        radius: 14
                        color: GuardStyle.paper
                        implicitHeight: 260
                        Layout.fillWidth: true
                        ScrollView {
                            anchors.fill: parent
                            anchors.margins: 14
                            TextEdit {
                                objectName: "diagnostic-preview"
                                Accessible.name: "diagnostic-preview"
                                text: page.screen.preview
                                textFormat: TextEdit.PlainText
                                readOnly: true
                                selectByMouse: true
                                wrapMode: TextEdit.Wrap
                                font.family: "monospace"
                                font.pointSize: GuardStyle.footnote.pointSize
                                color: GuardStyle.ink
                            }
                        }
                    }
                    Label {
                        text: "预览为生成时的快照，包含检查状态、版本与统计计数。确认发送后关联当前账号。"
                        font: GuardStyle.footnote
                        color: page.secondary
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    ColumnLayout {
                        objectName: "receipt"
                        visible: page.screen.receiptID.length > 0
                        spacing: 6
                        TextEdit {
                            objectName: "receipt-id"
                            text: page.screen.receiptID
                            readOnly: true
                            selectByMouse: true
                            textFormat: TextEdit.PlainText
                            font.family: "monospace"
                            font.pointSize: GuardStyle.footnote.pointSize
                            color: GuardStyle.ink
                        }
                        Label {
                            objectName: "receipt-state"
                            text: page.screen.receiptState
                            font.family: GuardStyle.subheadline.family
                            font.pointSize: GuardStyle.subheadline.pointSize
                            font.weight: Font.DemiBold
                            color: GuardStyle.ink
                        }
                        Label {
                            visible: text.length > 0
                            text: page.screen.ticketLine
                            font: GuardStyle.footnote
                            color: GuardStyle.ink
                        }
                        Button {
                            objectName: "copy-receipt"
                            text: "复制诊断编号"
                            flat: true
                            onClicked: page.screen.copyReceipt()
                        }
                    }
                }
            }
            ActionButton {
                objectName: "send"
                visible: page.screen.sendShown
                enabled: page.screen.sendEnabled
                text: "➤ " + page.screen.sendTitle
                onClicked: confirmSend.open()
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
            }
            ColumnLayout {
                objectName: "reconcile-group"
                visible: page.screen.reconcileShown
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Button {
                    objectName: "reconcile"
                    text: "核对接收状态"
                    enabled: page.screen.reconcileEnabled
                    onClicked: page.screen.reconcile()
                }
                Label {
                    text: "发送中断或没有回执时，只核对已有记录，不会重复提交。"
                    font: GuardStyle.footnote
                    color: page.secondary
                }
            }
            Label {
                visible: text.length > 0
                text: page.screen.accountMessage
                font: GuardStyle.subheadline
                color: GuardStyle.ink
                Layout.leftMargin: 24
            }
            Rectangle {
                objectName: "history"
                visible: page.screen.history.length > 0
                radius: 18
                color: GuardStyle.surface
                implicitHeight: historyColumn.implicitHeight + 36
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                ColumnLayout {
                    id: historyColumn
                    anchors.fill: parent
                    anchors.margins: 18
                    spacing: 14
                    Label { text: "最近诊断记录"; font: GuardStyle.headline; color: GuardStyle.ink }
                    Repeater {
                        model: page.screen.history
                        delegate: ColumnLayout {
                            required property var modelData
                            required property int index
                            spacing: 2
                            Label { text: modelData.id; font.family: "monospace"; color: GuardStyle.ink }
                            Label { text: modelData.state; font: GuardStyle.footnote; color: page.secondary }
                            Label {
                                visible: modelData.summary.length > 0
                                text: modelData.summary
                                font.family: "monospace"
                                color: GuardStyle.ink
                            }
                            Button {
                                visible: modelData.reconcile
                                text: "核对接收状态"
                                enabled: !page.screen.busy
                                onClicked: page.screen.reconcileHistory(index)
                            }
                        }
                    }
                }
            }
            Item { implicitHeight: 2 }
        }
    }

    Dialog {
        id: confirmSend
        objectName: "confirm-send"
        title: "发送当前预览的诊断结果？"
        anchors.centerIn: parent
        modal: true
        footer: DialogButtonBox {
            Button {
                objectName: "confirm-send-button"
                text: "确认发送"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
            Button {
                text: "取消"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
        onAccepted: page.screen.confirmSend()
    }
}
