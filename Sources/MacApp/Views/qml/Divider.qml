import QtQuick
import Tovek.Style

Rectangle {
    height: 1
    color: Qt.rgba(GuardStyle.ink.r, GuardStyle.ink.g, GuardStyle.ink.b, 0.12)
    Accessible.ignored: true
}
