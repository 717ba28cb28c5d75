// A switch row of the system settings page: the title in the body font over its explanation, and a switch that
// owns no value. A click puts the switch's binding back to `value` (the store's) and hands the wish on through
// `flipped`; a change the store does not apply leaves the switch where it was.
import QtQuick
import QtQuick.Controls
import Tovek.Style

Item {
    id: row
    property string title
    property string detail
    property bool value
    property string identifier
    signal flipped(bool on)
    width: parent ? parent.width : implicitWidth
    implicitHeight: Math.max(texts.implicitHeight, toggle.implicitHeight)

    Column {
        id: texts
        anchors.left: parent.left
        anchors.right: toggle.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 7
        Text {
            text: row.title
            textFormat: Text.PlainText
            font: GuardStyle.body
            color: GuardStyle.ink
        }
        Text {
            width: parent.width
            text: row.detail
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: GuardStyle.footnote
            color: GuardStyle.secondary
        }
    }
    Switch {
        id: toggle
        objectName: row.identifier
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        checked: row.value
        Accessible.name: row.title
        onToggled: {
            const wanted = checked
            checked = Qt.binding(() => row.value)
            row.flipped(wanted)
        }
    }
}
