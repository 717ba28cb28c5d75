// The card that ends a security flow: the shield, what was achieved, the hint or the new value (plain text) and
// "完成", which closes the flow page.
import QtQuick
import Tovek.Style

GuardCard {
    id: card
    property string title
    property string detail
    signal done()
    objectName: "security-success"
    inset: 18
    spacing: 20

    Symbol { symbol: "checkmark.shield.fill"; size: 40; color: GuardStyle.ink }
    Text {
        width: parent.width
        text: card.title
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: GuardStyle.title2.family
        font.pointSize: GuardStyle.title2.pointSize
        font.bold: true
        color: GuardStyle.ink
    }
    Text {
        objectName: "security-success-detail"
        width: parent.width
        text: card.detail
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: GuardStyle.subheadline
        color: GuardStyle.secondary
    }
    GuardAction {
        objectName: "security-done"
        width: parent.width
        text: "完成"
        bodyColor: GuardStyle.actionInk
        onClicked: card.done()
    }
}
