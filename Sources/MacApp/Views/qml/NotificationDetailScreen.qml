// "消息详情": the list entry's title and date at once, the body when its request answers (selectable plain text:
// no markup renders and nothing a body names is fetched), or "重新加载" after a failed load.
import QtQuick
import QtQuick.Controls
import Tovek.Style

SecurityPage {
    id: page
    required property QtObject model  // NotificationDetailModel
    objectName: "notification-detail-page"
    title: "消息详情"
    spacing: 22
    Component.onCompleted: model.shown()
    Component.onDestruction: model.hidden()

    Text {
        objectName: "detail-title"
        width: parent.width
        text: page.model.title
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: GuardStyle.title2.family
        font.pointSize: GuardStyle.title2.pointSize
        font.bold: true
        color: GuardStyle.ink
    }
    Text { text: page.model.date; textFormat: Text.PlainText; font: GuardStyle.caption; color: GuardStyle.secondary }
    Row {
        visible: page.model.loading
        spacing: 10
        BusyIndicator { running: parent.visible; implicitWidth: 22; implicitHeight: 22 }
        Text { text: "正在加载详情…"; textFormat: Text.PlainText; font: GuardStyle.subheadline; color: GuardStyle.secondary; anchors.verticalCenter: parent.verticalCenter }
    }
    TextEdit {
        objectName: "detail-content"
        visible: !page.model.loading && page.model.hasDetail
        width: parent.width
        text: page.model.content
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        font: GuardStyle.body
        color: GuardStyle.ink
    }
    Button {
        objectName: "detail-reload"
        visible: !page.model.loading && !page.model.hasDetail
        text: "重新加载"
        onClicked: page.model.reload()
    }
}
