// The usage tab: today's billed traffic, the free allowance, the plan and gift allowances, and the link to the
// per-process page, pushed inside the tab's own stack. It draws what UsageViewModel says.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovek.Style
import "TabColors.js" as Colors

Rectangle {
    id: page
    required property QtObject usage
    // Set by the home screen: whether the usage tab is the visible one; handed to every page pushed here.
    property bool guardTabVisible: true
    // The width the two-column rule reads: the whole tab area.
    readonly property bool twoColumns: width >= 840
    color: GuardStyle.paper

    Component.onCompleted: usage.shown()
    Component.onDestruction: usage.removed()
    Shortcut { sequences: ["Ctrl+R", "F5"]; enabled: page.visible && page.enabled && stack.depth === 1; onActivated: page.usage.refresh() }

    component LabelValue: RowLayout {
        property string label
        property string value
        Layout.fillWidth: true
        Text { text: parent.label; color: GuardStyle.ink; font: GuardStyle.subheadline }
        Text {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignRight
            elide: Text.ElideRight
            text: parent.value
            textFormat: Text.PlainText
            color: GuardStyle.ink
            font: GuardStyle.subheadline
        }
    }
    component Track: Rectangle {
        property real value: 0
        Layout.fillWidth: true
        implicitHeight: 6
        radius: 3
        color: Qt.rgba(GuardStyle.ink.r, GuardStyle.ink.g, GuardStyle.ink.b, 0.12)
        Rectangle { width: parent.width * Math.max(0, Math.min(1, parent.value)); height: parent.height; radius: 3; color: GuardStyle.ink }
    }
    component Card: Rectangle {
        default property alias content: inner.data
        property int inset: 14
        Layout.fillWidth: true
        implicitHeight: inner.implicitHeight + inset * 2
        radius: 16
        color: GuardStyle.surface
        ColumnLayout { id: inner; x: parent.inset; y: parent.inset; width: parent.width - parent.inset * 2; spacing: 10 }
    }
    component ItemDetails: ColumnLayout {
        property var item
        Layout.fillWidth: true
        spacing: 5
        Text { Layout.fillWidth: true; text: parent.item.name; textFormat: Text.PlainText; wrapMode: Text.Wrap; color: GuardStyle.ink; font: GuardStyle.subheadline }
        Text { visible: parent.item.category !== ""; text: parent.item.category; textFormat: Text.PlainText; color: Colors.secondary(GuardStyle); font: GuardStyle.footnote }
        Track { value: parent.item.fraction }
        LabelValue { label: parent.item.usedLabel; value: parent.item.used }
        LabelValue { label: "剩余 / 总额度"; value: parent.item.remainingOfTotal }
        Text { visible: parent.item.note !== ""; text: parent.item.note; color: Colors.secondary(GuardStyle); font: GuardStyle.footnote }
        Text { visible: parent.item.validity !== ""; text: parent.item.validity; color: Colors.secondary(GuardStyle); font: GuardStyle.footnote }
    }

    StackView {
        id: stack
        anchors.fill: parent
        initialItem: ScrollView {
            id: scroll
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
            contentWidth: availableWidth
            ColumnLayout {
                width: Math.min(scroll.availableWidth - 48, 960)
                x: (scroll.availableWidth - width) / 2
                y: 24
                spacing: 12
                Text { text: "EVERY BYTE COUNTS"; color: Colors.secondary(GuardStyle); font: GuardStyle.footnote }
                Text { text: "用量，明明白白。"; color: GuardStyle.ink; font: GuardStyle.title2 }

                GridLayout {
                    objectName: "usage-cards"
                    Layout.fillWidth: true
                    columns: page.twoColumns ? 2 : 1
                    columnSpacing: 20
                    rowSpacing: 16

                    ColumnLayout {
                        objectName: "usage-block-a"
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        Layout.preferredWidth: 1
                        spacing: 14
                        Card {
                            inset: 16
                            RowLayout {
                                Layout.fillWidth: true
                                Text { text: "今日计费流量"; color: GuardStyle.ink; font: GuardStyle.headline }
                                Item { Layout.fillWidth: true }
                                Button {
                                    objectName: "process-usage-link"
                                    flat: true
                                    text: "进程用量"
                                    font: GuardStyle.subheadline
                                    onClicked: {
                                        const model = page.usage.makeProcessUsage()
                                        stack.push(processPage, { "model": model })
                                    }
                                }
                            }
                            Text { objectName: "usage-headline"; text: page.usage.traffic.headline; color: GuardStyle.ink; font.pointSize: 34; font.bold: true }
                            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Qt.rgba(GuardStyle.ink.r, GuardStyle.ink.g, GuardStyle.ink.b, 0.12) }
                            LabelValue { objectName: "usage-balance"; label: "账户余额"; value: page.usage.traffic.balance }
                            LabelValue { label: "订阅状态"; value: page.usage.traffic.status }
                        }
                        Card {
                            objectName: "free-usage-card"
                            MouseArea {
                                Layout.fillWidth: true
                                implicitHeight: 24
                                onClicked: page.usage.toggleFree()
                                RowLayout {
                                    anchors.fill: parent
                                    Text { text: "今日免费额度"; color: GuardStyle.ink; font: GuardStyle.headline }
                                    Item { Layout.fillWidth: true }
                                    Text { text: page.usage.free.expanded ? "▾" : "▸"; color: GuardStyle.ink }
                                }
                            }
                            Text { text: page.usage.free.summary; color: Colors.secondary(GuardStyle); font: GuardStyle.subheadline }
                            Text { text: page.usage.free.share; color: Colors.secondary(GuardStyle); font: GuardStyle.footnote }
                            Track { value: page.usage.free.fraction }
                            ColumnLayout {
                                visible: page.usage.free.expanded
                                Layout.fillWidth: true
                                spacing: 12
                                LabelValue { label: "已使用"; value: page.usage.free.used }
                                LabelValue { label: "剩余额度"; value: page.usage.free.remaining }
                                LabelValue { objectName: "free-usage-total"; label: "总额度"; value: page.usage.free.limit }
                            }
                            Rectangle { visible: page.usage.free.showsRewards; Layout.fillWidth: true; implicitHeight: 1; color: Qt.rgba(GuardStyle.ink.r, GuardStyle.ink.g, GuardStyle.ink.b, 0.12) }
                            ColumnLayout {
                                objectName: "reward-usage-card"
                                visible: page.usage.free.showsRewards && page.usage.rewards.summary !== undefined
                                Layout.fillWidth: true
                                spacing: 8
                                MouseArea {
                                    Layout.fillWidth: true
                                    implicitHeight: 24
                                    onClicked: page.usage.toggleRewards()
                                    RowLayout {
                                        anchors.fill: parent
                                        Text { text: "签到与农场赠送流量"; color: GuardStyle.ink; font: GuardStyle.headline }
                                        Item { Layout.fillWidth: true }
                                        Text { text: page.usage.rewards.expanded ? "▾" : "▸"; color: GuardStyle.ink }
                                    }
                                }
                                Text { text: page.usage.rewards.summary || ""; color: Colors.secondary(GuardStyle); font: GuardStyle.subheadline }
                                Track { value: page.usage.rewards.fraction || 0 }
                                ColumnLayout {
                                    visible: page.usage.rewards.expanded === true
                                    Layout.fillWidth: true
                                    spacing: 8
                                    LabelValue { visible: (page.usage.rewards.used || "") !== ""; label: "已使用"; value: page.usage.rewards.used || "" }
                                    Text { visible: (page.usage.rewards.activeGrants || "") !== ""; text: page.usage.rewards.activeGrants || ""; color: Colors.secondary(GuardStyle); font: GuardStyle.footnote }
                                    Text { text: page.usage.rewards.header || ""; color: GuardStyle.ink; font: GuardStyle.subheadline }
                                    Text { visible: (page.usage.rewards.records || []).length === 0; text: "暂无赠送记录"; color: Colors.secondary(GuardStyle); font: GuardStyle.subheadline }
                                    Repeater {
                                        model: page.usage.rewards.records || []
                                        ColumnLayout {
                                            required property var modelData
                                            objectName: "gift-record:" + modelData.id
                                            Layout.fillWidth: true
                                            spacing: 8
                                            Text { visible: modelData.grantTime !== ""; text: modelData.grantTime; color: Colors.secondary(GuardStyle); font: GuardStyle.footnote }
                                            ItemDetails { item: modelData.item }
                                            Rectangle { visible: modelData.item.divider; Layout.fillWidth: true; implicitHeight: 1; color: Qt.rgba(GuardStyle.ink.r, GuardStyle.ink.g, GuardStyle.ink.b, 0.12) }
                                        }
                                    }
                                }
                            }
                        }
                    }

                    ColumnLayout {
                        objectName: "usage-block-b"
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        Layout.preferredWidth: 1
                        spacing: 12
                        Repeater {
                            model: page.usage.plans.plans
                            Card {
                                required property var modelData
                                Text { text: modelData.title; color: GuardStyle.ink; font: GuardStyle.headline }
                                Text { visible: modelData.items.length === 0; text: "暂无有效额度"; color: Colors.secondary(GuardStyle); font: GuardStyle.subheadline }
                                Repeater {
                                    model: modelData.items
                                    ColumnLayout {
                                        required property var modelData
                                        Layout.fillWidth: true
                                        ItemDetails { item: modelData }
                                        Rectangle { visible: modelData.divider; Layout.fillWidth: true; implicitHeight: 1; color: Qt.rgba(GuardStyle.ink.r, GuardStyle.ink.g, GuardStyle.ink.b, 0.12) }
                                    }
                                }
                            }
                        }
                        RowLayout {
                            visible: page.usage.plans.loading
                            BusyIndicator { running: parent.visible; implicitWidth: 20; implicitHeight: 20 }
                            Text { text: "正在更新用量…"; color: Colors.secondary(GuardStyle); font: GuardStyle.footnote }
                        }
                        Card {
                            objectName: "usage-error"
                            inset: 18
                            visible: page.usage.plans.error !== ""
                            Text { Layout.fillWidth: true; text: page.usage.plans.error; textFormat: Text.PlainText; wrapMode: Text.Wrap; color: GuardStyle.ink; font: GuardStyle.footnote }
                            Button { text: "重试"; onClicked: page.usage.retry() }
                        }
                    }
                }
                Item { implicitHeight: 24 }
            }
        }
    }

    Component {
        id: processPage
        ProcessUsageScreen {
            tabVisible: page.guardTabVisible
            onBack: stack.pop()
        }
    }
}
