// The temporary IP page, shown over the connection screen: the route panel, the lease cards and the purchase
// panel (side by side from 720 points, the panel min(0.39 W, 320) wide), the quote's confirmation and the order
// history. Everything comes from TemporaryPageModel; the service's texts are plain.
import QtQuick
import QtQuick.Layouts
import Tovek.Style

Rectangle {
    id: sheet
    required property QtObject model  // TemporaryPageModel
    signal done()
    readonly property bool wide: width >= 720
    property bool showingOrders: false
    objectName: "temporary-page"
    color: GuardStyle.paper
    Component.onCompleted: model.appear()
    Component.onDestruction: model.disappear()

    readonly property color pine: Qt.rgba(0.075, 0.22, 0.19, 1)
    readonly property color mint: Qt.rgba(0.78, 0.93, 0.82, 1)

    component Plain: Text {
        textFormat: Text.PlainText
        color: GuardStyle.ink
        wrapMode: Text.Wrap
    }

    Flickable {
        objectName: "temporary-scroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 36
        clip: true

        ColumnLayout {
            id: column
            x: 18 + Math.max(0, (sheet.width - 36 - width) / 2)
            y: 18
            width: Math.min(sheet.width - 36, 1040 - 36)
            spacing: 16

            RowLayout {
                Layout.fillWidth: true
                Plain { text: "临时代理"; font: GuardStyle.headline; Layout.fillWidth: true }
                GuardAction {
                    objectName: "temporary-history"
                    text: "最近订单明细"
                    onClicked: sheet.showingOrders = true
                }
                GuardAction { objectName: "temporary-done"; text: "完成"; onClicked: sheet.done() }
            }

            // Route panel.
            Rectangle {
                objectName: "temporary-route"
                Layout.fillWidth: true
                implicitHeight: route.implicitHeight + 36
                radius: 18
                color: sheet.pine
                RowLayout {
                    id: route
                    x: 18; y: 18
                    width: parent.width - 36
                    spacing: 14
                    Column {
                        Layout.fillWidth: true
                        spacing: 4
                        Plain { text: "当前出口"; color: sheet.mint; font.bold: true }
                        Plain { objectName: "temporary-route-value"; text: sheet.model.routeValue; color: "white"; font.bold: true; font.pointSize: 16 }
                    }
                    Rectangle {
                        implicitWidth: badge.implicitWidth + 20
                        implicitHeight: badge.implicitHeight + 10
                        radius: height / 2
                        color: Qt.rgba(1, 1, 1, 0.13)
                        Plain { id: badge; anchors.centerIn: parent; text: sheet.model.routeBadge; color: "white"; font.bold: true }
                    }
                }
            }

            GridLayout {
                Layout.fillWidth: true
                columns: sheet.wide ? 2 : 1
                columnSpacing: 16
                rowSpacing: 16

                // Lease list.
                ColumnLayout {
                    objectName: "temporary-leases"
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    spacing: 10
                    RowLayout {
                        Layout.fillWidth: true
                        Plain { text: "我的临时 IP"; font: GuardStyle.headline }
                        Plain { visible: sheet.model.hasCatalogue; text: sheet.model.leases.length; font.bold: true; color: GuardStyle.secondary ?? GuardStyle.ink }
                        Item { Layout.fillWidth: true }
                        GuardAction { text: "刷新"; enabled: !sheet.model.loading; onClicked: sheet.model.refresh() }
                    }
                    Plain { visible: sheet.model.loading && !sheet.model.hasCatalogue; text: "正在读取余额和 IP" }
                    Plain { visible: sheet.model.errorText !== ""; text: sheet.model.errorText; Layout.fillWidth: true }
                    Plain {
                        visible: sheet.model.hasCatalogue && sheet.model.leases.length === 0
                        text: "还没有临时 IP。购买成功后会显示在这里。"
                    }
                    // By count, each card reading its lease by index: the list is recomputed every second for the
                    // countdowns, and a Repeater over the list itself made every card anew each time, so a click
                    // pressed across a tick was lost with the button under it.
                    Repeater {
                        model: sheet.model.leases.length
                        delegate: Rectangle {
                            required property int index
                            readonly property var lease: sheet.model.leases[index] ?? ({})
                            objectName: "temporary-lease-" + lease.id
                            Layout.fillWidth: true
                            implicitHeight: card.implicitHeight + 32
                            radius: 16
                            color: GuardStyle.surface
                            border.width: 1
                            border.color: Qt.rgba(0.5, 0.5, 0.5, 0.15)
                            TemporaryActiveOutline {
                                objectName: "temporary-outline-" + lease.id
                                visible: lease.active
                                anchors.fill: parent
                                radius: parent.radius
                                z: 1
                            }
                            ColumnLayout {
                                id: card
                                x: 16; y: 16
                                width: parent.width - 32
                                spacing: 12
                                RowLayout {
                                    Layout.fillWidth: true
                                    Plain { text: lease.region; font.bold: true; Layout.fillWidth: true }
                                    Plain { objectName: "temporary-pill-" + lease.id; text: lease.pill; font.bold: true; color: lease.active ? "green" : (GuardStyle.secondary ?? GuardStyle.ink) }
                                }
                                Plain { text: lease.exitAddress; font.family: "monospace"; font.pointSize: 18; font.bold: true }
                                Plain { visible: lease.countdownShown; text: lease.countdown; color: GuardStyle.secondary ?? GuardStyle.ink }
                                RowLayout {
                                    Layout.fillWidth: true
                                    enabled: lease.actionsEnabled
                                    GuardAction {
                                        visible: lease.primary !== ""
                                        text: lease.primaryLabel
                                        enabled: lease.primaryEnabled
                                        onClicked: lease.primary === "stop" ? sheet.model.stop(lease.id) : sheet.model.use(lease.id)
                                    }
                                    Item { Layout.fillWidth: true }
                                    GuardAction { visible: lease.renewItem; text: lease.renewLabel; onClicked: sheet.model.askRenewal(lease.id) }
                                    GuardAction { visible: lease.removeItem; text: "删除此 IP"; onClicked: sheet.model.askRemoval(lease.id) }
                                }
                                Plain { visible: lease.feedback !== ""; text: lease.feedback; Layout.fillWidth: true }
                            }
                        }
                    }
                }

                // Purchase panel.
                ColumnLayout {
                    objectName: "temporary-purchase"
                    Layout.alignment: Qt.AlignTop
                    Layout.fillWidth: !sheet.wide
                    Layout.preferredWidth: sheet.wide ? Math.min(0.39 * sheet.width, 320) : -1
                    spacing: 10
                    RowLayout {
                        Layout.fillWidth: true
                        Plain { text: "购买临时 IP"; font: GuardStyle.headline; Layout.fillWidth: true }
                        Plain { text: sheet.model.balanceText; color: GuardStyle.secondary ?? GuardStyle.ink }
                    }
                    Plain { text: "¥" + sheet.model.unitPriceText + " / 个"; font.bold: true; font.pointSize: 20 }
                    Plain { text: "每个最长 " + sheet.model.termHours + " 小时，可能提前离线。"; Layout.fillWidth: true }
                    GuardAction {
                        objectName: "temporary-region"
                        Layout.fillWidth: true
                        text: "出口国家或地区  " + sheet.model.regionName
                        enabled: !sheet.model.working && sheet.model.matchingRegions.length + sheet.model.regionSearch.length > 1
                        onClicked: sheet.model.openRegions()
                    }
                    RowLayout {
                        Plain { text: "数量   " + sheet.model.quantity + " 个"; Layout.fillWidth: true }
                        GuardAction { text: "−"; enabled: !sheet.model.working; onClicked: sheet.model.quantity = sheet.model.quantity - 1 }
                        GuardAction { text: "+"; enabled: !sheet.model.working; onClicked: sheet.model.quantity = sheet.model.quantity + 1 }
                    }
                    GuardAction {
                        objectName: "temporary-buy"
                        Layout.fillWidth: true
                        text: "购买 · ¥" + sheet.model.total
                        enabled: !sheet.model.working && !sheet.model.loading
                        onClicked: sheet.model.buy()
                    }
                    Plain { visible: sheet.model.purchaseNote !== ""; text: sheet.model.purchaseNote; Layout.fillWidth: true }
                    Plain { visible: sheet.model.showsActionMessage; text: sheet.model.actionMessage; Layout.fillWidth: true }
                }
            }
        }
    }

    // A sheet over the page: a scrim that dismisses it (as the platform's means do) and a panel of its preferred
    // size, never below its least, centred; without a preferred height the panel is as high as its content.
    component PageSheet: Rectangle {
        id: pageSheet
        property real leastWidth: 340
        property real idealWidth: 380
        property real leastHeight: 0
        property real idealHeight: 0
        property real contentHeight: 0
        default property alias content: panel.data
        readonly property alias panel: panel
        signal dismissed()
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.3)
        MouseArea { anchors.fill: parent; onClicked: pageSheet.dismissed() }
        Keys.onEscapePressed: pageSheet.dismissed()
        onVisibleChanged: if (visible) forceActiveFocus()
        Rectangle {
            id: panel
            anchors.centerIn: parent
            width: Math.max(pageSheet.leastWidth, Math.min(pageSheet.idealWidth, pageSheet.width - 40))
            height: pageSheet.idealHeight > 0
                    ? Math.max(pageSheet.leastHeight, Math.min(pageSheet.idealHeight, pageSheet.height - 40))
                    : pageSheet.contentHeight
            radius: 12
            color: GuardStyle.surface
            clip: true
            MouseArea { anchors.fill: parent }
        }
    }

    // The quote's confirmation.
    PageSheet {
        objectName: "temporary-quote"
        visible: sheet.model.quote.total !== undefined
        contentHeight: quote.implicitHeight + 48
        onDismissed: sheet.model.cancelQuote()
            ColumnLayout {
                id: quote
                x: 24; y: 24
                width: parent.width - 48
                spacing: 14
                Plain { text: "确认购买"; font: GuardStyle.headline }
                Plain { text: "¥" + (sheet.model.quote.total ?? ""); font.bold: true; font.pointSize: 28 }
                Plain { text: "出口地区  " + (sheet.model.quote.region ?? "") }
                Plain { text: "购买数量  " + (sheet.model.quote.quantity ?? "") + " 个" }
                Plain { text: "支付方式  账户余额" }
                Plain { text: "购买后可在「我的临时 IP」中选择使用。" }
                GuardAction {
                    objectName: "temporary-confirm"
                    Layout.fillWidth: true
                    text: "确认支付 ¥" + (sheet.model.quote.total ?? "")
                    onClicked: sheet.model.confirm()
                }
                GuardAction { objectName: "temporary-cancel"; Layout.fillWidth: true; text: "取消"; onClicked: sheet.model.cancelQuote() }
            }
    }

    // The order history.
    PageSheet {
        objectName: "temporary-orders"
        visible: sheet.showingOrders
        leastWidth: 370; idealWidth: 460
        leastHeight: 300; idealHeight: 430
        onDismissed: sheet.showingOrders = false
            ColumnLayout {
                x: 24; y: 24
                width: parent.width - 48
                spacing: 10
                RowLayout {
                    Layout.fillWidth: true
                    Plain { text: "最近订单明细"; font: GuardStyle.headline; Layout.fillWidth: true }
                    GuardAction { objectName: "temporary-history-close"; text: "完成"; onClicked: sheet.showingOrders = false }
                }
                Plain { visible: sheet.model.orders.length === 0; text: "暂无最近订单" }
                Repeater {
                    model: sheet.model.orders
                    delegate: RowLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        Plain { text: modelData.status; font: GuardStyle.headline; Layout.fillWidth: true }
                        Plain { visible: modelData.position !== ""; text: modelData.position }
                    }
                }
            }
    }
    component Confirmation: Rectangle {
        id: dialog
        property string title
        property string message
        property string accept
        signal accepted()
        signal rejected()
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.3)
        MouseArea { anchors.fill: parent }
        Rectangle {
            anchors.centerIn: parent
            width: 380
            height: box.implicitHeight + 48
            radius: 12
            color: GuardStyle.surface
            ColumnLayout {
                id: box
                x: 24; y: 24
                width: parent.width - 48
                spacing: 14
                Plain { text: dialog.title; font: GuardStyle.headline; Layout.fillWidth: true }
                Plain { text: dialog.message; Layout.fillWidth: true }
                GuardAction { Layout.fillWidth: true; text: dialog.accept; onClicked: dialog.accepted() }
                GuardAction { Layout.fillWidth: true; text: "取消"; onClicked: dialog.rejected() }
            }
        }
    }
    Confirmation {
        objectName: "temporary-renewal"
        visible: sheet.model.renewing
        title: "从余额预留 ¥" + sheet.model.unitPriceText + " 申请同 IP 续期？"
        message: "供应商确认原 IP 进入下一周期后生效，未确认将退回余额。"
        accept: "申请续期"
        onAccepted: sheet.model.confirmRenewal()
        onRejected: sheet.model.closeRenewal()
    }
    Confirmation {
        objectName: "temporary-removal"
        visible: sheet.model.removing
        title: "删除这个临时 IP？"
        message: "删除后无法再使用，订单记录仍可查询。"
        accept: "删除"
        onAccepted: sheet.model.confirmRemoval()
        onRejected: sheet.model.closeRemoval()
    }
    // The region picker: the search bar, a divider and the matching regions, one row each.
    PageSheet {
        id: regions
        objectName: "temporary-regions"
        visible: sheet.model.showingRegions
        leastWidth: 380; idealWidth: 440
        leastHeight: 430; idealHeight: 540
        onDismissed: sheet.model.closeRegions()
        onVisibleChanged: if (visible) Qt.callLater(() => search.forceActiveFocus())
        ColumnLayout {
            anchors.fill: parent
            spacing: 0
            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 12
                Plain { text: "选择出口地区"; font: GuardStyle.headline; Layout.fillWidth: true }
                GuardAction { objectName: "temporary-regions-done"; text: "完成"; onClicked: sheet.model.closeRegions() }
            }
            Rectangle {
                objectName: "temporary-region-search-bar"
                Layout.fillWidth: true
                Layout.margins: 12
                implicitHeight: searchRow.implicitHeight + 20
                radius: 8
                color: Qt.rgba(0.5, 0.5, 0.5, 0.1)
                RowLayout {
                    id: searchRow
                    x: 10; y: 10
                    width: parent.width - 20
                    spacing: 8
                    Symbol { symbol: "magnifyingglass"; size: 14; color: GuardStyle.secondary ?? GuardStyle.ink }
                    TextInput {
                        id: search
                        objectName: "temporary-region-search"
                        Layout.fillWidth: true
                        text: sheet.model.regionSearch
                        onTextEdited: sheet.model.regionSearch = text
                        font: GuardStyle.subheadline
                        color: GuardStyle.ink
                        clip: true
                        Accessible.role: Accessible.EditableText
                        Accessible.name: "搜索出口国家或地区"
                        Plain {
                            visible: search.text === ""
                            text: "搜索国家或地区，例如 韩国、Korea、KR"
                            color: GuardStyle.secondary ?? GuardStyle.ink
                            font: GuardStyle.subheadline
                        }
                    }
                    GuardPlain {
                        objectName: "temporary-region-clear"
                        visible: sheet.model.regionSearch !== ""
                        implicitWidth: 18; implicitHeight: 18
                        Accessible.role: Accessible.Button
                        Accessible.name: "清除搜索"
                        onClicked: { sheet.model.regionSearch = ""; search.forceActiveFocus() }
                        Symbol { anchors.centerIn: parent; symbol: "xmark.circle.fill"; size: 14; color: GuardStyle.secondary ?? GuardStyle.ink }
                    }
                }
            }
            Divider { Layout.fillWidth: true }
            Flickable {
                Layout.fillWidth: true
                Layout.fillHeight: true
                contentHeight: rows.implicitHeight + 12
                clip: true
                ColumnLayout {
                    id: rows
                    x: 12
                    width: parent.width - 24
                    spacing: 0
                    Plain {
                        visible: sheet.model.matchingRegions.length === 0
                        Layout.topMargin: 12
                        text: "没有匹配的地区，请换个名称或代码。"
                        color: GuardStyle.secondary ?? GuardStyle.ink
                    }
                    Repeater {
                        model: sheet.model.matchingRegions
                        delegate: GuardPlain {
                            id: regionRow
                            required property var modelData
                            readonly property bool chosen: modelData.code === sheet.model.regionCode
                            objectName: "temporary-region-" + modelData.code
                            Layout.fillWidth: true
                            implicitHeight: Math.max(36, rowLabel.implicitHeight + 12)
                            Accessible.role: Accessible.Button
                            Accessible.name: modelData.name + (modelData.code === "ANY" ? "" : " " + modelData.code)
                            Accessible.selected: chosen
                            onClicked: sheet.model.chooseRegion(modelData.code)
                            RowLayout {
                                id: rowLabel
                                anchors.fill: parent
                                spacing: 8
                                Plain { text: regionRow.modelData.name; wrapMode: Text.NoWrap }
                                Plain {
                                    visible: regionRow.modelData.code !== "ANY"
                                    text: regionRow.modelData.code
                                    wrapMode: Text.NoWrap
                                    font: GuardStyle.caption ?? GuardStyle.footnote
                                    color: GuardStyle.secondary ?? GuardStyle.ink
                                }
                                Item { Layout.fillWidth: true }
                                Symbol { visible: regionRow.chosen; symbol: "checkmark"; size: 14; color: GuardStyle.ink }
                            }
                        }
                    }
                }
            }
        }
    }
}
