// The verification code row of the security flows: a six-digit field (every edit filtered by the model to ASCII
// digits, at most six, so a paste keeps its digits) and the send button with its resend count-down. The model
// (SecurityCodeModel) is the flow page's, whose model runs its one-second tick while the page is shown.
import QtQuick
import QtQuick.Controls
import Tovek.Style

Rectangle {
    id: row
    required property QtObject model
    implicitHeight: field.implicitHeight + 32
    radius: 14
    color: GuardStyle.paper

    TextField {
        id: field
        objectName: "security-code"
        anchors.left: parent.left
        anchors.right: send.left
        anchors.margins: 16
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        placeholderText: "6 位验证码"
        inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhNoPredictiveText
        font.family: GuardStyle.title3.family
        font.pointSize: GuardStyle.title3.pointSize
        color: GuardStyle.ink
        background: null
        Accessible.name: "验证码"
        // The model's filter decides what stays; the field shows its result at once (typed, pasted or cleared).
        Component.onCompleted: text = row.model.code
        onTextEdited: row.model.code = text
        Connections {
            target: row.model
            function onChanged() { if (field.text !== row.model.code) field.text = row.model.code }
        }
    }
    Button {
        id: send
        objectName: "security-code-send"
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        flat: true
        text: row.model.sendLabel
        enabled: row.model.sendEnabled
        font.family: GuardStyle.subheadline.family
        font.pointSize: GuardStyle.subheadline.pointSize
        font.weight: Font.DemiBold
        onClicked: row.model.send()
    }
}
