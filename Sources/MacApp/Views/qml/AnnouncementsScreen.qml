// "公告与通知": the store's page of notices, each row opening its detail, and the paging row. Titles and dates are
// the service's texts drawn as plain text. Ctrl+R or F5 reloads the page held (a desktop window has no pull).
import QtQuick
import QtQuick.Controls
import Tovek.Style

SecurityPage {
    id: page
    required property QtObject model  // AnnouncementsModel
    signal openDetail(QtObject detail)
    objectName: "announcements-page"
    title: "公告与通知"
    spacing: 20
    Component.onCompleted: model.shown()
    Component.onDestruction: model.hidden()
    // The load that coming into view starts belongs to the page's visibility.
    onVisibleChanged: visible ? model.shown() : model.hidden()
    Shortcut { sequences: ["Ctrl+R", "F5"]; enabled: page.visible; onActivated: page.model.refresh() }

    PageHeader { width: parent.width; eyebrow: "NEWS & UPDATES"; title: "有消息，告诉你。"; subtitle: "" }
    Column {
        objectName: "announcements-empty"
        visible: page.model.emptyShown
        width: parent.width
        spacing: 10
        topPadding: 24
        bottomPadding: 24
        Symbol { anchors.horizontalCenter: parent.horizontalCenter; symbol: "bell"; size: 36; color: GuardStyle.secondary }
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "暂无公告与通知"; textFormat: Text.PlainText; font: GuardStyle.headline; color: GuardStyle.secondary }
    }
    Repeater {
        model: page.model.items
        AbstractButton {
            id: row
            required property var modelData
            required property int index
            objectName: "notification-" + modelData.id
            width: page.width > 0 ? parent.width : 0
            implicitHeight: card.implicitHeight
            Accessible.name: modelData.title
            onClicked: page.openDetail(page.model.makeDetail(index))
            contentItem: GuardCard {
                id: card
                inset: 18
                Item {
                    width: parent.width
                    implicitHeight: Math.max(texts.implicitHeight, 12)
                    Rectangle {
                        objectName: "unread-mark"
                        y: 6
                        width: 7
                        height: 7
                        radius: 3.5
                        color: GuardStyle.amber
                        opacity: row.modelData.unread ? 1 : 0
                    }
                    Column {
                        id: texts
                        x: 19
                        width: parent.width - 19 - 24
                        spacing: 8
                        Text {
                            objectName: "notification-title"
                            width: parent.width
                            text: row.modelData.title
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font: GuardStyle.headline
                            color: GuardStyle.ink
                        }
                        Text { text: row.modelData.date; textFormat: Text.PlainText; font: GuardStyle.caption; color: GuardStyle.secondary }
                    }
                    Symbol { anchors.right: parent.right; y: 5; symbol: "chevron.right"; size: 12; color: GuardStyle.secondary }
                }
            }
            background: Item {}
        }
    }
    Row {
        visible: page.model.loading
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 10
        BusyIndicator { running: parent.visible; implicitWidth: 22; implicitHeight: 22 }
        Text { text: "正在加载…"; textFormat: Text.PlainText; font: GuardStyle.subheadline; color: GuardStyle.secondary; anchors.verticalCenter: parent.verticalCenter }
    }
    Item {
        width: parent.width
        implicitHeight: previous.implicitHeight
        Button { id: previous; objectName: "notifications-previous"; text: "上一页"; enabled: page.model.previousEnabled; onClicked: page.model.previous() }
        Text {
            objectName: "notifications-page"
            anchors.centerIn: parent
            text: page.model.pageText
            textFormat: Text.PlainText
            font: GuardStyle.subheadline
            color: GuardStyle.secondary
        }
        Button { objectName: "notifications-next"; anchors.right: parent.right; text: "下一页"; enabled: page.model.nextEnabled; onClicked: page.model.next() }
    }
}
