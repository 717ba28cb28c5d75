// The filled, full-width action button: a white label in the headline style, padded 19 by 20, centred on the body
// colour in a 20-point rounded rectangle; the action opacity (0.75 pressed, 0.45 disabled). With a symbol the
// label stands at the leading edge and the symbol at the trailing one.
import QtQuick
import QtQuick.Controls.impl
import QtQuick.Templates as T
import Tovek.Style

T.AbstractButton {
    id: control
    property color bodyColor: GuardStyle.actionInk
    property string symbol: ""

    implicitWidth: label.implicitWidth + 40
    implicitHeight: label.implicitHeight + 38
    opacity: !enabled ? 0.45 : pressed ? 0.75 : 1
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: text

    background: Rectangle { radius: 20; color: control.bodyColor }
    contentItem: Item {
        Text {
            id: label
            x: control.symbol === "" ? (parent.width - width) / 2 : 20
            anchors.verticalCenter: parent.verticalCenter
            text: control.text
            textFormat: Text.PlainText
            color: "white"
            font: GuardStyle.headline
        }
        IconImage {
            visible: control.symbol !== ""
            anchors.right: parent.right
            anchors.rightMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            source: control.symbol === "" ? "" : "qrc:/tovek/symbols/" + control.symbol + ".svg"
            sourceSize: Qt.size(18, 18)
            color: "white"
            Accessible.ignored: true
        }
    }
}
