// One labelled field of the login form: a bold caption over a plain single-line field on `paper` in a 14-point
// rounded rectangle, padded 16. The typed text lives in the screen's model; the field reports each edit.
import QtQuick
import QtQuick.Controls
import Tovek.Style

Column {
    id: block
    property string caption
    property string identifier
    property string prompt
    property string value
    property bool secure: false
    signal edited(string text)
    signal submitted()

    spacing: 9

    Text {
        text: block.caption
        textFormat: Text.PlainText
        font.family: GuardStyle.headline.family
        font.pointSize: (GuardStyle.caption ?? GuardStyle.footnote).pointSize
        font.bold: true
        color: GuardStyle.ink
    }
    TextField {
        id: field
        objectName: block.identifier
        width: block.width
        text: block.value
        placeholderText: block.prompt
        echoMode: block.secure ? TextInput.Password : TextInput.Normal
        inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
        padding: 16
        color: GuardStyle.ink
        font: GuardStyle.headline
        Accessible.name: block.caption
        background: Rectangle { radius: 14; color: GuardStyle.paper }
        onTextEdited: block.edited(text)
        onAccepted: block.submitted()
    }
}
