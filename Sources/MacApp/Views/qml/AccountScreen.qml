// Stands in for the 我的 tab's own screen until it is built; named after it, with the properties the home
// screen hands it, so the home screen does not change then. Not a finished screen.
import QtQuick
import Tovek.Style

Rectangle {
    required property QtObject store
    // Whether the account tab is on show: pages pushed from it clear what was typed when it turns false.
    property bool guardTabVisible: true
    objectName: "placeholder-account-screen"
    color: GuardStyle.paper
    Text {
        anchors.centerIn: parent
        text: "我的"
        textFormat: Text.PlainText
        font: GuardStyle.title2
        color: GuardStyle.ink
    }
}
