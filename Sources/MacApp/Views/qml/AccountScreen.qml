// "我的": the greeting, the signed-in address and the hub of the account pages, pushed inside the tab's own stack
// by name (AccountPages), and the sign-out with its confirmation. The tab's model (AccountModels.tab) says what the
// sign-out button may do; the address is plain text.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovek.Style

Rectangle {
    id: tab
    required property QtObject store    // StoreAdapter
    property QtObject account: null     // AccountModels
    property QtObject settings: null    // SettingsModels
    property QtObject screens: null     // ScreenModels
    // Whether the account tab is on show: pages pushed from it clear what was typed when it turns false.
    property bool guardTabVisible: true
    readonly property bool twoColumns: width >= 780
    readonly property alias stack: stack
    readonly property alias signOutDialog: signOutDialog
    objectName: "account-screen"
    color: GuardStyle.paper

    AccountPages { id: pages; account: tab.account; store: tab.store; screens: tab.screens; settings: tab.settings }

    // Pushes the page called `name`; the pushed page's own requests for pages go through here too.
    function open(name, title) {
        const made = pages.make(name, title)
        const page = stack.push(made[0], made[1])
        if (!page) return null
        if (page.tabVisible !== undefined) page.tabVisible = Qt.binding(() => tab.guardTabVisible)
        if (page.closed) page.closed.connect(() => stack.pop())
        if (page.open) page.open.connect(next => tab.open(next, ""))
        if (page.openDetail) page.openDetail.connect(detail => {
            if (detail) stack.push("qrc:/tovek/shell/NotificationDetailScreen.qml", { "model": detail })
        })
        if (page.openLicence) page.openLicence.connect(() => stack.push("qrc:/tovek/tabs/LicenseScreen.qml"))
        return page
    }

    component HubRow: AbstractButton {
        id: row
        property string symbol
        property string page
        width: parent.width
        implicitHeight: Math.max(44, line.implicitHeight + 16)
        Accessible.name: text
        opacity: pressed ? 0.7 : 1
        onClicked: tab.open(page, text)
        contentItem: RowLayout {
            id: line
            spacing: 12
            Symbol { symbol: row.symbol; size: 18; color: GuardStyle.ink }
            Text { Layout.fillWidth: true; text: row.text; textFormat: Text.PlainText; font: GuardStyle.body; color: GuardStyle.ink }
            Symbol { symbol: "chevron.right"; size: 10; color: GuardStyle.secondary }
        }
        background: Item {}
    }
    component ColumnTitle: Text { textFormat: Text.PlainText; font: GuardStyle.headline; color: GuardStyle.ink }

    StackView {
        id: stack
        anchors.fill: parent
        initialItem: ScrollView {
            id: scroll
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
            contentWidth: availableWidth
            contentHeight: content.implicitHeight + 48
            ColumnLayout {
                id: content
                width: Math.min(scroll.availableWidth - 48, 960)
                x: (scroll.availableWidth - width) / 2
                y: 24
                spacing: 14
                EditorialHeader {
                    Layout.fillWidth: true
                    eyebrow: "YOUR OWN SPACE"
                    title: "你好，老朋友。"
                    illustrated: false
                }
                AccountIdentityCard { Layout.fillWidth: true; email: tab.account ? tab.account.tab.email : "" }
                GridLayout {
                    objectName: "account-cards"
                    Layout.fillWidth: true
                    columns: tab.twoColumns ? 2 : 1
                    columnSpacing: 20
                    rowSpacing: 14
                    ColumnLayout {
                        objectName: "account-column-a"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        Layout.alignment: Qt.AlignTop
                        spacing: 10
                        ColumnTitle { text: "账户与通知" }
                        GuardCard {
                            Layout.fillWidth: true
                            inset: 8
                            HubRow { objectName: "account-row-security"; text: "账户安全"; symbol: "key"; page: "security" }
                            Divider { width: parent.width }
                            HubRow { objectName: "account-row-announcements"; text: "公告与通知"; symbol: "bell"; page: "announcements" }
                        }
                        AbstractButton {
                            id: signOut
                            objectName: "sign-out"
                            Layout.fillWidth: true
                            implicitHeight: 44
                            text: "退出当前账户"
                            Accessible.name: text
                            enabled: tab.account ? tab.account.tab.signOutEnabled : false
                            opacity: GuardStyle.actionOpacity(enabled, pressed)
                            onClicked: tab.account.tab.askSignOut()
                            contentItem: RowLayout {
                                spacing: 8
                                Symbol { Layout.leftMargin: 14; symbol: "rectangle.portrait.and.arrow.right"; size: 18; color: "#D0312D" }
                                Text { Layout.fillWidth: true; text: signOut.text; textFormat: Text.PlainText; font: GuardStyle.body; color: "#D0312D" }
                            }
                            background: Rectangle { radius: 12; color: GuardStyle.surface }
                        }
                    }
                    ColumnLayout {
                        objectName: "account-column-b"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        Layout.alignment: Qt.AlignTop
                        spacing: 10
                        ColumnTitle { text: "支持与设置" }
                        GuardCard {
                            Layout.fillWidth: true
                            inset: 8
                            HubRow { objectName: "account-row-diagnostics"; text: "连接诊断"; symbol: "stethoscope"; page: "diagnostics" }
                            Divider { width: parent.width }
                            HubRow { objectName: "account-row-settings"; text: "系统设置"; symbol: "gearshape"; page: "system-settings" }
                            Divider { width: parent.width }
                            HubRow { objectName: "account-row-privacy"; text: "隐私与安全"; symbol: "hand.raised"; page: "privacy" }
                            Divider { width: parent.width }
                            HubRow { objectName: "account-row-about"; text: "关于托维"; symbol: "info.circle"; page: "about" }
                        }
                    }
                }
            }
        }
    }

    Dialog {
        id: signOutDialog
        objectName: "sign-out-dialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        // Opened and closed by the model's flag (a binding on `visible` would break when the dialog closes itself).
        readonly property bool wanted: tab.account ? tab.account.tab.confirmLogout : false
        onWantedChanged: wanted ? open() : close()
        title: "确定退出？当前 VPN 将断开。"
        onClosed: if (tab.account) tab.account.tab.confirmLogout = false
        footer: DialogButtonBox {
            Button { objectName: "sign-out-confirm"; text: "退出账户"; palette.buttonText: "#D0312D"; onClicked: tab.account.tab.signOut() }
            Button { objectName: "sign-out-cancel"; text: "取消"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
        }
    }
}
