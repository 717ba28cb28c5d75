// The "线路自动更新" page: one row per interval, the mark on the store's interval. A press sets the store's
// interval, also the current one again (the store writes it, restarts its wait and says so); the page stays.
import QtQuick
import QtQuick.Templates as T
import Tovek.Style

SettingsPageFrame {
    id: page
    property QtObject settings: null
    property QtObject store: null
    readonly property QtObject refresh: settings ? settings.subscriptionRefresh : null
    objectName: "subscription-refresh-page"
    title: "线路自动更新"

    GuardCard {
        width: parent.width
        spacing: 0
        Repeater {
            model: page.refresh ? page.refresh.rows : []
            Column {
                id: entry
                required property var modelData
                required property int index
                width: parent.width
                Divider { width: parent.width; visible: entry.index > 0 }
                T.AbstractButton {
                    objectName: "refresh-interval-" + entry.modelData.minutes
                    width: parent.width
                    implicitHeight: label.implicitHeight + 36
                    checkable: false
                    Accessible.role: Accessible.Button
                    Accessible.name: entry.modelData.title
                    Accessible.selected: entry.modelData.selected
                    readonly property bool selected: entry.modelData.selected
                    opacity: pressed ? 0.75 : 1
                    onClicked: page.refresh.choose(entry.index)
                    contentItem: Item {
                        Text {
                            id: label
                            anchors.verticalCenter: parent.verticalCenter
                            text: entry.modelData.title
                            textFormat: Text.PlainText
                            font: GuardStyle.body
                            color: GuardStyle.ink
                        }
                        Symbol {
                            objectName: "refresh-mark"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            symbol: "checkmark"
                            color: GuardStyle.ink
                            opacity: entry.modelData.selected ? 1 : 0
                        }
                    }
                }
            }
        }
    }
}
