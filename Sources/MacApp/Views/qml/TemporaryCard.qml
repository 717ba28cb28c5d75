// The temporary exit's card: its state ("未启用", "正在恢复临时出口", or the exit's label while it carries the
// traffic, with the "使用中" badge). The exit's label is the service's text: plain.
import QtQuick
import QtQuick.Layouts
import Tovek.Style

GuardPlain {
    id: control
    required property QtObject screen
    objectName: "temporary-card"
    implicitHeight: card.implicitHeight
    Accessible.role: Accessible.Button
    Accessible.name: "临时代理"
    Accessible.description: screen.temporarySubtitle

    GuardCard {
        id: card
        width: control.width
        inset: 18
        RowLayout {
            width: parent.width
            spacing: 12
            Symbol {
                symbol: control.screen.temporarySymbol
                size: 22
                color: control.screen.temporaryConnected ? "green" : GuardStyle.ink
            }
            Column {
                Layout.fillWidth: true
                spacing: 4
                Text {
                    text: "临时代理"
                    textFormat: Text.PlainText
                    font: GuardStyle.headline
                    color: GuardStyle.ink
                }
                Text {
                    objectName: "temporary-subtitle"
                    width: parent.width
                    text: control.screen.temporarySubtitle
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.family: GuardStyle.monoFamily ?? GuardStyle.subheadline.family
                    font.pointSize: GuardStyle.subheadline.pointSize
                    color: GuardStyle.secondary ?? GuardStyle.ink
                }
            }
            Rectangle {
                objectName: "temporary-badge"
                visible: control.screen.temporaryConnected
                implicitWidth: badge.implicitWidth + 16
                implicitHeight: badge.implicitHeight + 8
                radius: height / 2
                color: Qt.rgba(0, 0.5, 0, 0.14)
                Row {
                    id: badge
                    anchors.centerIn: parent
                    spacing: 4
                    Symbol { symbol: "circle.fill"; size: 8; color: "green"; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        text: "使用中"
                        textFormat: Text.PlainText
                        font.pointSize: (GuardStyle.caption ?? GuardStyle.footnote).pointSize
                        font.bold: true
                        color: "green"
                    }
                }
            }
            Symbol { symbol: "chevron.right"; size: 12; color: GuardStyle.secondary ?? GuardStyle.ink }
        }
    }
    // The in-use outline: the temporary exits' own view once it exists; a 2-point green line around the card now.
    Rectangle {
        objectName: "temporary-active-outline"
        visible: control.screen.temporaryConnected
        anchors.fill: parent
        radius: 26
        color: "transparent"
        border.width: 2
        border.color: "green"
        Accessible.ignored: true
    }
}
