// "软件与数据来源": the notices file exactly as shipped, selectable and copyable.
import QtQuick
import QtQuick.Controls
import Tovek.Style

ScrollView {
    id: page
    required property QtObject about
    objectName: "license-page"
    ScrollBar.vertical.policy: ScrollBar.AlwaysOn
    TextArea {
        objectName: "license-text"
        readOnly: true
        selectByMouse: true
        selectByKeyboard: true
        textFormat: TextEdit.PlainText
        wrapMode: TextEdit.NoWrap
        padding: 24
        text: page.about.notices
        color: GuardStyle.ink
        font.family: "Noto Sans Mono"
        font.pointSize: GuardStyle.footnote.pointSize
        background: null
    }
}
