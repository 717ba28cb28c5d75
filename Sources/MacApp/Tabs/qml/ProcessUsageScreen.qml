// The per-process usage page ("进程用量"): a period, the page of process rows with their billed estimates and the
// paging row. ProcessUsageViewModel loads and refreshes; the page only draws and hands on the tab's visibility.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovek.Style
import "TabColors.js" as Colors

Rectangle {
    id: page
    property QtObject model
    // guardTabVisible of the tab that pushed the page.
    property bool tabVisible: true
    signal back()
    color: GuardStyle.paper

    onTabVisibleChanged: if (model) model.tabVisible = tabVisible
    onModelChanged: if (model) { model.tabVisible = tabVisible; model.shown() }
    Component.onDestruction: if (model) model.removed()

    ScrollView {
        id: scroll
        anchors.fill: parent
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn
        contentWidth: availableWidth
        ColumnLayout {
            width: Math.min(scroll.availableWidth - 48, 780)
            x: (scroll.availableWidth - width) / 2
            y: 24
            spacing: 22
            Button { text: "‹ 用量"; flat: true; onClicked: page.back() }
            ColumnLayout {
                objectName: "process-usage-heading"
                Text { text: "PROCESS USAGE"; color: Colors.secondary(GuardStyle); font: GuardStyle.footnote }
                Text { text: "进程用量"; color: GuardStyle.ink; font: GuardStyle.title2 }
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: card.implicitHeight + 36
                radius: 16
                color: GuardStyle.surface
                ColumnLayout {
                    id: card
                    x: 18; y: 18
                    width: parent.width - 36
                    spacing: 18
                    TabBar {
                        objectName: "process-usage-period"
                        Accessible.name: "统计周期"
                        currentIndex: page.model ? page.model.period : 0
                        Repeater {
                            model: page.model ? page.model.periods : []
                            TabButton { required property string modelData; text: modelData; width: implicitWidth }
                        }
                        onCurrentIndexChanged: if (page.model) page.model.period = currentIndex
                    }
                    Text {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: "本机代理进程的计费流量估算，按北京时间统计。账户计费流量以服务端为准。"
                        color: Colors.secondary(GuardStyle); font: GuardStyle.footnote
                    }
                    Text { visible: text !== ""; text: page.model ? page.model.failure : ""; color: Colors.secondary(GuardStyle); font: GuardStyle.footnote }
                    Text { visible: text !== ""; text: page.model ? page.model.storeError : ""; textFormat: Text.PlainText; color: Colors.secondary(GuardStyle); font: GuardStyle.footnote }
                    Text {
                        objectName: "process-usage-empty"
                        visible: !page.model || page.model.rows.length === 0
                        text: "该周期暂无记录。连接后产生代理流量即可查看。"
                        color: Colors.secondary(GuardStyle); font: GuardStyle.subheadline
                    }
                    Repeater {
                        objectName: "process-usage-rows"
                        model: page.model ? page.model.rows : []
                        ColumnLayout {
                            required property var modelData
                            Layout.fillWidth: true
                            spacing: 4
                            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Qt.rgba(GuardStyle.ink.r, GuardStyle.ink.g, GuardStyle.ink.b, 0.12) }
                            Text { text: modelData.name; textFormat: Text.PlainText; color: GuardStyle.ink; font: GuardStyle.subheadline }
                            Text { text: modelData.amounts; color: GuardStyle.ink; font: GuardStyle.subheadline }
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Button { objectName: "process-usage-previous"; visible: page.model && page.model.hasPrevious; text: "上一页"; onClicked: page.model.previous() }
                        Item { Layout.fillWidth: true }
                        Button { objectName: "process-usage-next"; visible: page.model && page.model.hasNext; text: "下一页"; onClicked: page.model.next() }
                    }
                }
            }
            Item { implicitHeight: 24 }
        }
    }
}
