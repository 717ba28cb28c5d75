// The header of the main tabs: a small spaced caption over a large title in the serif face, with the woodcut at
// its side when illustrated.
import QtQuick
import Tovek.Style

Item {
    id: header
    property string eyebrow
    property string title
    property bool illustrated: false

    implicitHeight: Math.max(texts.implicitHeight, illustrated ? 60 : 0) + 16

    Column {
        id: texts
        y: 8
        width: header.width - (header.illustrated ? 78 : 0)
        spacing: 9
        Text {
            text: header.eyebrow
            textFormat: Text.PlainText
            font.family: GuardStyle.headline.family
            font.pointSize: 10
            font.weight: Font.DemiBold
            font.letterSpacing: 2
            color: GuardStyle.secondary ?? GuardStyle.ink
        }
        Text {
            objectName: "editorial-title"
            width: texts.width
            text: header.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: GuardStyle.serifFamily ?? "Noto Serif CJK SC"
            font.pointSize: 34
            color: GuardStyle.ink
        }
    }
    WoodcutPlace {
        visible: header.illustrated
        anchors.right: parent.right
        y: 8
        markHeight: 60
    }
}
