// The routes tab: the account's lines grouped and searchable, with favourites, latencies, the manual sync and the
// refresh interval. It draws what its view model (RoutesViewModel) says; every rule lives there.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovek.Style
import "TabColors.js" as Colors

Rectangle {
    id: page
    required property QtObject routes
    // The home screen's selected tab; a click on a line shows the connection tab.
    property int tab: 1
    color: GuardStyle.paper

    Connections {
        target: page.routes
        function onTabRequested(index) { page.tab = index }
    }
    Shortcut { sequences: ["Ctrl+R", "F5"]; enabled: page.visible && page.enabled; onActivated: page.routes.refresh() }

    ScrollView {
        id: scroll
        anchors.fill: parent
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn
        contentWidth: availableWidth

        ColumnLayout {
            id: column
            width: Math.min(scroll.availableWidth - 48, 960)
            x: (scroll.availableWidth - width) / 2
            y: 24
            spacing: 12

            Text { objectName: "routes-eyebrow"; text: "FIND YOUR WAY"; color: Colors.secondary(GuardStyle); font: GuardStyle.footnote }
            Text { text: "好线路，在这里。"; color: GuardStyle.ink; font: GuardStyle.title2 }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: searchRow.implicitHeight + 28
                radius: 16
                color: GuardStyle.surface
                RowLayout {
                    id: searchRow
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 10
                    Text { text: "⌕"; color: Colors.secondary(GuardStyle) }
                    TextField {
                        objectName: "routes-search"
                        Layout.fillWidth: true
                        placeholderText: "搜索城市、线路或分组"
                        background: null
                        text: page.routes.search
                        onTextEdited: page.routes.search = text
                    }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 14
                Button {
                    objectName: "routes-favorite"
                    flat: true
                    implicitHeight: 44
                    text: (page.routes.onlyFavorites ? "★ " : "☆ ") + "收藏"
                    Accessible.name: page.routes.favoritesLabel
                    palette.buttonText: page.routes.onlyFavorites ? GuardStyle.amber : GuardStyle.ink
                    onClicked: page.routes.onlyFavorites = !page.routes.onlyFavorites
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "routes-speed"
                    implicitHeight: 44
                    text: "测速"
                    enabled: page.routes.measureAllEnabled
                    opacity: enabled ? 1 : 0.45
                    onClicked: page.routes.measureAll()
                    SequentialAnimation on scale {
                        running: page.routes.measuringAll
                        loops: Animation.Infinite
                        NumberAnimation { to: 1.06; duration: 400 }
                        NumberAnimation { to: 1.0; duration: 400 }
                    }
                }
                Button {
                    id: updateButton
                    objectName: "routes-update"
                    implicitHeight: 44
                    text: "更新"
                    enabled: page.routes.updateEnabled
                    opacity: enabled ? 1 : 0.45
                    onClicked: page.routes.update()
                    MouseArea {
                        anchors.fill: parent
                        acceptedButtons: Qt.RightButton
                        onClicked: intervalMenu.popup()
                    }
                    Menu {
                        id: intervalMenu
                        objectName: "routes-interval"
                        title: "自动更新频率"
                        Repeater {
                            model: page.routes.intervals
                            MenuItem {
                                required property var modelData
                                text: modelData.title
                                checkable: true
                                checked: page.routes.refreshInterval === modelData.minutes
                                onTriggered: page.routes.setRefreshInterval(modelData.minutes)
                            }
                        }
                    }
                }
            }

            Text { text: "点选线路即可连接"; color: Colors.secondary(GuardStyle); font: GuardStyle.footnote }

            ColumnLayout {
                objectName: "routes-empty"
                visible: page.routes.empty
                Layout.fillWidth: true
                Layout.topMargin: 24
                spacing: 6
                Text { Layout.alignment: Qt.AlignHCenter; text: "暂无线路"; color: GuardStyle.ink; font: GuardStyle.headline }
                Text { Layout.alignment: Qt.AlignHCenter; text: "尝试调整搜索，或同步账户线路。"; color: Colors.secondary(GuardStyle); font: GuardStyle.footnote }
            }

            Repeater {
                objectName: "routes-sections"
                model: page.routes.sections
                ColumnLayout {
                    id: section
                    required property var modelData
                    objectName: "route-group:" + modelData.id
                    Layout.fillWidth: true
                    spacing: 8

                    MouseArea {
                        objectName: "route-group-label:" + section.modelData.id
                        Layout.fillWidth: true
                        implicitHeight: Math.max(40, labelRow.implicitHeight)
                        enabled: section.modelData.collapsible
                        onClicked: page.routes.toggleGroup(section.modelData.id)
                        RowLayout {
                            id: labelRow
                            anchors.fill: parent
                            Text {
                                visible: section.modelData.collapsible
                                text: section.modelData.expanded ? "▾" : "▸"
                                color: GuardStyle.ink
                            }
                            Text {
                                text: section.modelData.title
                                textFormat: Text.PlainText
                                color: GuardStyle.ink
                                font.family: GuardStyle.subheadline.family
                                font.pointSize: section.modelData.collapsible ? GuardStyle.subheadline.pointSize : GuardStyle.headline.pointSize
                                font.bold: true
                            }
                            Item { Layout.fillWidth: true }
                            Text { text: section.modelData.count; color: Colors.secondary(GuardStyle); font: GuardStyle.footnote }
                        }
                    }

                    Rectangle {
                        Layout.fillWidth: true
                        visible: section.modelData.expanded
                        implicitHeight: rows.implicitHeight
                        radius: 16
                        color: section.modelData.collapsible ? GuardStyle.surface : "transparent"
                        clip: true
                        ColumnLayout {
                            id: rows
                            width: parent.width
                            spacing: section.modelData.collapsible ? 0 : 8
                            Repeater {
                                model: section.modelData.rows
                                ColumnLayout {
                                    id: row
                                    required property var modelData
                                    objectName: "route-row:" + modelData.id
                                    Layout.fillWidth: true
                                    spacing: 0
                                    Rectangle {
                                        Layout.fillWidth: true
                                        implicitHeight: Math.max(48, rowContent.implicitHeight) + 20
                                        radius: 18
                                        color: GuardStyle.surface
                                        RowLayout {
                                            id: rowContent
                                            anchors.fill: parent
                                            anchors.leftMargin: 12
                                            anchors.rightMargin: 12
                                            spacing: 6
                                            MouseArea {
                                                objectName: "route-choose:" + row.modelData.id
                                                Layout.fillWidth: true
                                                Layout.fillHeight: true
                                                onClicked: page.routes.choose(row.modelData.id)
                                                RowLayout {
                                                    anchors.fill: parent
                                                    spacing: 10
                                                    Text {
                                                        text: row.modelData.selected ? "●" : "○"
                                                        color: GuardStyle.ink
                                                        font.pointSize: 15
                                                    }
                                                    ColumnLayout {
                                                        Layout.fillWidth: true
                                                        spacing: 4
                                                        Text {
                                                            objectName: "route-name:" + row.modelData.id
                                                            Layout.fillWidth: true
                                                            text: row.modelData.name
                                                            textFormat: Text.PlainText
                                                            color: GuardStyle.ink
                                                            font.pixelSize: 16
                                                            font.weight: Font.DemiBold
                                                            maximumLineCount: 2
                                                            wrapMode: Text.Wrap
                                                            elide: Text.ElideRight
                                                        }
                                                        RowLayout {
                                                            spacing: 6
                                                            Text { text: row.modelData.protocol; color: Colors.secondary(GuardStyle); font.pixelSize: 12 }
                                                            Text {
                                                                objectName: "route-latency:" + row.modelData.id
                                                                text: row.modelData.latency
                                                                color: Colors.tone(row.modelData.tone, GuardStyle)
                                                                font.pixelSize: 12
                                                            }
                                                        }
                                                    }
                                                }
                                            }
                                            Button {
                                                objectName: "route-measure:" + row.modelData.id
                                                implicitWidth: 44; implicitHeight: 44
                                                flat: true
                                                text: row.modelData.probing ? "⌛" : "⏱"
                                                Accessible.name: row.modelData.measureLabel
                                                enabled: row.modelData.measureEnabled
                                                opacity: enabled ? 1 : 0.45
                                                onClicked: page.routes.measure(row.modelData.id)
                                            }
                                            Button {
                                                objectName: "route-favorite:" + row.modelData.id
                                                implicitWidth: 44; implicitHeight: 44
                                                flat: true
                                                text: row.modelData.favorite ? "★" : "☆"
                                                palette.buttonText: GuardStyle.amber
                                                Accessible.name: row.modelData.favoriteLabel
                                                onClicked: page.routes.favorite(row.modelData.id)
                                            }
                                        }
                                    }
                                    Rectangle {
                                        visible: row.modelData.divider
                                        Layout.fillWidth: true
                                        Layout.leftMargin: 12
                                        Layout.rightMargin: 12
                                        implicitHeight: 1
                                        color: Qt.rgba(GuardStyle.ink.r, GuardStyle.ink.g, GuardStyle.ink.b, 0.12)
                                    }
                                }
                            }
                        }
                    }
                }
            }

            Text {
                objectName: "routes-last-sync"
                visible: page.routes.lastSync !== ""
                text: page.routes.lastSync
                color: Colors.secondary(GuardStyle)
                font: GuardStyle.footnote
            }
            Item { implicitHeight: 24 }
        }
    }
}
