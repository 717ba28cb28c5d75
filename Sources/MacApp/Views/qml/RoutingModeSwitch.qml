// The two routing-mode segments, "智能分流" (rules) and "全局守护" (global), on a faint capsule; the selected one is
// bold on pale amber with a dark green outline and carries the selected trait.
import QtQuick
import QtQuick.Layouts
import Tovek.Style

Rectangle {
    id: control
    property string mode: "rules"
    signal picked(string mode)

    objectName: "routing-mode-switch"
    implicitHeight: row.implicitHeight + 8
    radius: height / 2
    color: Qt.rgba(GuardStyle.ink.r, GuardStyle.ink.g, GuardStyle.ink.b, 0.1)
    opacity: enabled ? 1 : 0.45

    RowLayout {
        id: row
        x: 4
        y: 4
        width: control.width - 8
        spacing: 4
        Repeater {
            model: [{ mode: "rules", title: "智能分流" }, { mode: "global", title: "全局守护" }]
            delegate: GuardPlain {
                id: segment
                required property var modelData
                readonly property bool selected: control.mode === modelData.mode
                objectName: "routing-mode-" + modelData.mode
                Layout.fillWidth: true
                implicitHeight: label.implicitHeight + 20
                opacity: pressed ? 0.8 : 1
                Accessible.role: Accessible.Button
                Accessible.name: modelData.title
                Accessible.selected: selected
                onClicked: control.picked(modelData.mode)
                Rectangle {
                    anchors.fill: parent
                    radius: height / 2
                    color: segment.selected ? Qt.rgba(1.0, 0.89, 0.67, 1) : "transparent"
                    border.width: segment.selected ? 1 : 0
                    border.color: Qt.rgba(0.10, 0.23, 0.20, 1)
                }
                Text {
                    id: label
                    anchors.centerIn: parent
                    text: segment.modelData.title
                    textFormat: Text.PlainText
                    font.family: GuardStyle.subheadline.family
                    font.pointSize: GuardStyle.subheadline.pointSize
                    font.weight: segment.selected ? Font.Bold : Font.Medium
                    color: segment.selected ? Qt.rgba(0.10, 0.23, 0.20, 1) : GuardStyle.ink
                }
            }
        }
    }
}
