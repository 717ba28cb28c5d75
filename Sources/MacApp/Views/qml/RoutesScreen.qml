// Stands in for the 线路 tab's own screen until it is built; named after it, with the properties the home
// screen hands it, so the home screen does not change then. Not a finished screen.
import QtQuick
import Tovek.Style

Rectangle {
    required property QtObject store
    required property QtObject home  // the line chosen switches back to the connection tab
    objectName: "placeholder-routes-screen"
    color: GuardStyle.paper
    Text {
        anchors.centerIn: parent
        text: "线路"
        textFormat: Text.PlainText
        font: GuardStyle.title2
        color: GuardStyle.ink
    }
}
