// Stands in for the connection settings (the TUN and system-proxy switches, the line-failure policy) until their
// own view is built; named after it so the connection screen does not change then.
import QtQuick
import Tovek.Style

GuardCard {
    objectName: "connection-settings-placeholder"
    inset: 18
    Text {
        text: "连接设置"
        textFormat: Text.PlainText
        font: GuardStyle.headline
        color: GuardStyle.ink
    }
}
