// A navigation row of the account security and system settings pages: the symbol in a 42-point tile, the title
// over a one-line explanation, and the chevron. The whole row is the click target.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovek.Style

AbstractButton {
    id: entry
    property string title
    property string detail
    property string symbol
    implicitHeight: Math.max(42, texts.implicitHeight)
    Accessible.name: title
    opacity: pressed ? 0.75 : 1

    contentItem: RowLayout {
        spacing: 14
        Rectangle {
            Layout.preferredWidth: 42
            Layout.preferredHeight: 42
            radius: 12
            color: Qt.rgba(GuardStyle.ink.r, GuardStyle.ink.g, GuardStyle.ink.b, 0.07)
            Symbol { anchors.centerIn: parent; symbol: entry.symbol; size: 20; color: GuardStyle.ink }
        }
        Column {
            id: texts
            Layout.fillWidth: true
            spacing: 6
            Text { text: entry.title; textFormat: Text.PlainText; font: GuardStyle.headline; color: GuardStyle.ink }
            Text {
                width: parent.width
                text: entry.detail
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font: GuardStyle.caption
                color: GuardStyle.secondary
            }
        }
        Symbol { symbol: "chevron.right"; size: 12; color: GuardStyle.secondary }
    }
    background: Item {}
}
