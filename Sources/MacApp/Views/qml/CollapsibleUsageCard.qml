// An expandable block of the usage screens: a header (title over the caller's summary, a chevron) that toggles the
// caller's `expanded` flag, and the caller's details under a divider while expanded. Grouped: the same content
// without a card of its own.
import QtQuick
import QtQuick.Layouts
import Tovek.Style

Item {
    id: usage
    property string title
    property string identifier
    property bool expanded: false
    property bool grouped: false
    property Component summary
    property Component details
    signal toggled(bool expanded)  // the caller's flag changes through it

    implicitHeight: grouped ? block.implicitHeight : block.implicitHeight + 24

    Rectangle {
        anchors.fill: parent
        visible: !usage.grouped
        radius: 20
        color: GuardStyle.surface
        border.width: 1
        border.color: Qt.rgba(GuardStyle.ink.r, GuardStyle.ink.g, GuardStyle.ink.b, 0.15)
    }
    Column {
        id: block
        x: usage.grouped ? 0 : 12
        y: usage.grouped ? 0 : 12
        width: usage.width - 2 * x
        spacing: 16
        GuardPlain {
            objectName: usage.identifier
            width: parent.width
            implicitHeight: header.implicitHeight
            Accessible.role: Accessible.Button
            Accessible.name: usage.title
            Accessible.description: usage.expanded ? "已展开" : "已折叠"
            onClicked: usage.toggled(!usage.expanded)
            RowLayout {
                id: header
                width: parent.width
                spacing: 6
                Column {
                    Layout.fillWidth: true
                    spacing: 6
                    Text {
                        text: usage.title
                        textFormat: Text.PlainText
                        font: GuardStyle.headline
                        color: GuardStyle.ink
                    }
                    Loader { width: parent.width; sourceComponent: usage.summary }
                }
                Symbol {
                    objectName: "usage-chevron"
                    symbol: usage.expanded ? "chevron.down" : "chevron.right"
                    size: 12
                    color: GuardStyle.secondary ?? GuardStyle.ink
                }
            }
        }
        Divider { visible: usage.expanded; width: parent.width }
        Loader { visible: usage.expanded; active: usage.expanded; width: parent.width; sourceComponent: usage.details }
    }
}
