// The "系统设置" page: the core authorisation card, the software update row, the three switches and the rows that
// open the China rules, connection preferences and refresh interval pages. It keeps nothing of its own: the
// switches show the store's values, the refresh row's detail follows the store's interval.
import QtQuick
import QtQuick.Controls
import Tovek.Style
import "qrc:/tovek/update"
import "SettingsPages.js" as SettingsPages

SettingsPageFrame {
    id: page
    property QtObject settings: null
    property QtObject store: null  // the store's Qt adapter: its update model's row
    readonly property QtObject system: settings ? settings.systemSettings : null
    objectName: "system-settings-page"
    title: "系统设置"

    // Pushes a settings page on this page's StackView; `pushed` tells a page shown outside one (the tests).
    signal pushed(string name)
    function open(name) {
        pushed(name)
        if (StackView.view) StackView.view.push(SettingsPages.url(name), {settings: page.settings, store: page.store})
    }

    CoreAuthorizationCard {
        width: parent.width
        model: page.settings ? page.settings.coreAuthorization : null
        onShow: page.onShow
    }
    GuardCard {
        width: parent.width
        visible: page.store !== null
        UpdateSettingsRow {
            width: parent.width
            row: page.store ? page.store.updates.settingsRow : ({})
            onCheck: page.store.updates.check()
        }
    }
    GuardCard {
        width: parent.width
        spacing: 18
        SettingsSwitchRow {
            title: "状态栏图标"
            detail: "在菜单栏显示连接状态；关闭窗口后仍可查看。关闭图标后可从 Dock 重新打开窗口。"
            identifier: "status-bar-icon"
            value: page.system ? page.system.showStatusBarIcon : true
            onFlipped: (on) => page.system.setStatusBarIcon(on)
        }
        Divider { width: parent.width }
        SettingsSwitchRow {
            title: "开机自启动"
            detail: "登录 Mac 后启动托维"
            identifier: "start-at-login"
            value: page.system ? page.system.startAtLogin : false
            onFlipped: (on) => page.system.setStartAtLogin(on)
        }
        Divider { width: parent.width }
        SettingsSwitchRow {
            title: "启动后自动连接"
            detail: "恢复登录状态后，自动连接已选择的线路。"
            identifier: "auto-connect"
            value: page.system ? page.system.autoConnect : false
            onFlipped: (on) => page.system.setAutoConnect(on)
        }
    }
    GuardCard {
        width: parent.width
        spacing: 22
        SecurityEntry {
            objectName: "china-rules-entry"
            title: "国内分流规则"
            detail: "本地规则状态与更新"
            symbol: "list.bullet.rectangle"
            onClicked: page.open("chinaRules")
        }
        Divider { width: parent.width }
        SecurityEntry {
            objectName: "connection-preferences-entry"
            title: "连接偏好"
            detail: "节点故障策略"
            symbol: "slider.horizontal.3"
            onClicked: page.open("connection")
        }
        Divider { width: parent.width }
        SecurityEntry {
            objectName: "refresh-interval-entry"
            title: "线路自动更新"
            detail: page.system ? page.system.refreshDetail : ""
            symbol: "arrow.clockwise"
            onClicked: page.open("refresh")
        }
    }
}
