// The rounded container of almost every block: `surface` in a 20-point rounded rectangle with a 1-point border of
// ink at 15 % inside it, the content inset on all four sides. No shadow; the border takes no click.
import QtQuick
import Tovek.Style

Rectangle {
    id: card
    property real inset: 18
    property alias spacing: body.spacing
    default property alias content: body.data

    implicitWidth: body.implicitWidth + 2 * inset
    implicitHeight: body.implicitHeight + 2 * inset
    radius: 20
    color: GuardStyle.surface
    border.width: 1
    border.color: Qt.rgba(GuardStyle.ink.r, GuardStyle.ink.g, GuardStyle.ink.b, 0.15)

    Column {
        id: body
        x: card.inset
        y: card.inset
        width: card.width - 2 * card.inset
    }
}
