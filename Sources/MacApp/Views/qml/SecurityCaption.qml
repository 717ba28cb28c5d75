// A bold caption over a field of the security flows.
import QtQuick
import Tovek.Style

Text {
    textFormat: Text.PlainText
    font.family: GuardStyle.subheadline.family
    font.pointSize: GuardStyle.subheadline.pointSize
    font.bold: true
    color: GuardStyle.ink
}
