// The two-step header of the security flows: two progress capsules, "第 n 步，共 2 步", the step's title and its
// selectable explanation.
import QtQuick
import Tovek.Style

Column {
    id: header
    property int step: 1
    property string title
    property string detail
    spacing: 12

    Row {
        objectName: "security-steps"
        width: header.width
        spacing: 6
        bottomPadding: 10
        Repeater {
            model: 2
            Rectangle {
                required property int index
                objectName: "security-step-bar-" + (index + 1)
                width: (header.width - 6) / 2
                height: 4
                radius: 2
                color: index + 1 <= header.step ? GuardStyle.ink
                                                : Qt.rgba(GuardStyle.ink.r, GuardStyle.ink.g, GuardStyle.ink.b, 0.12)
            }
        }
    }
    Text {
        text: "第 " + header.step + " 步，共 2 步"
        textFormat: Text.PlainText
        font: GuardStyle.caption
        color: GuardStyle.secondary
    }
    Text {
        width: header.width
        text: header.title
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: GuardStyle.title2.family
        font.pointSize: GuardStyle.title2.pointSize
        font.bold: true
        color: GuardStyle.ink
    }
    TextEdit {
        width: header.width
        text: header.detail
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        font: GuardStyle.subheadline
        color: GuardStyle.secondary
    }
}
