// The plain header of the login screen and of secondary pages: a spaced caption, a large bold title and, unless it
// is the empty text, a subtitle.
import QtQuick
import Tovek.Style

Column {
    id: header
    property string eyebrow
    property string title
    property string subtitle

    spacing: 10
    topPadding: 14
    bottomPadding: 14

    Text {
        text: header.eyebrow
        textFormat: Text.PlainText
        font.family: GuardStyle.headline.family
        font.pointSize: (GuardStyle.caption ?? GuardStyle.footnote).pointSize
        font.bold: true
        font.letterSpacing: 3
        color: GuardStyle.secondary ?? GuardStyle.ink
    }
    Text {
        width: header.width
        text: header.title
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: GuardStyle.headline.family
        font.pointSize: (GuardStyle.largeTitle ?? GuardStyle.title2).pointSize
        font.bold: true
        color: GuardStyle.ink
    }
    Text {
        visible: header.subtitle !== ""
        width: header.width
        text: header.subtitle
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: GuardStyle.subheadline
        color: GuardStyle.secondary ?? GuardStyle.ink
    }
}
