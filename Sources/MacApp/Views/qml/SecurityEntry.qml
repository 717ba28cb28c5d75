// The navigation row of the account-security and system settings pages: a symbol on a tinted tile, the title and
// its detail line, a chevron; the whole row is one button in the primary text colour.
import QtQuick
import QtQuick.Templates as T
import Tovek.Style

T.AbstractButton {
    id: entry
    property string title
    property string detail
    property string symbol
    implicitHeight: Math.max(36, texts.implicitHeight)
    width: parent ? parent.width : implicitWidth
    opacity: !enabled ? 0.45 : pressed ? 0.75 : 1
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: detail

    contentItem: Item {
        Rectangle {
            id: tile
            width: 36
            height: 36
            radius: 10
            anchors.verticalCenter: parent.verticalCenter
            color: Qt.rgba(GuardStyle.ink.r, GuardStyle.ink.g, GuardStyle.ink.b, 0.07)
            Symbol { anchors.centerIn: parent; symbol: entry.symbol; color: GuardStyle.ink }
        }
        Column {
            id: texts
            anchors.left: tile.right
            anchors.leftMargin: 12
            anchors.right: chevron.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Text {
                width: parent.width
                text: entry.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font: GuardStyle.body
                color: GuardStyle.ink
            }
            Text {
                objectName: "entry-detail"
                width: parent.width
                text: entry.detail
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: GuardStyle.footnote
                color: GuardStyle.secondary
            }
        }
        Symbol {
            id: chevron
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            symbol: "chevron.right"
            size: 12
            color: GuardStyle.secondary
        }
    }
}
