// The signed-in window: the four tab screens, all alive at once in index order (0 at the bottom), the selected one
// shown; the others stay laid out but invisible, take no click, no keyboard focus and no accessibility focus.
// The usage and account screens get guardTabVisible as a property. A tab change drops the keyboard focus.
import QtQuick
import QtQuick.Layouts
import Tovek.Style
import "qrc:/tovek/tabs" as Tabs

Rectangle {
    id: home
    required property QtObject store    // StoreAdapter
    required property QtObject screens  // ScreenModels
    property QtObject settings: null     // SettingsModels, for the pages the account tab pushes
    readonly property int tab: screens.home.tab

    objectName: "guard-home"
    color: GuardStyle.paper

    onTabChanged: {
        // No text field of the screen being left keeps the focus.
        if (Window.window && Window.window.activeFocusItem) Window.window.activeFocusItem.focus = false
        home.forceActiveFocus()
    }

    // A line chosen on the routes tab shows the connection tab.
    Connections {
        target: home.screens.routes
        function onTabRequested(index) { home.screens.home.tab = index }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Item {
            id: stack
            Layout.fillWidth: true
            Layout.fillHeight: true
            TabPage {
                index: 0
                ConnectionScreen { anchors.fill: parent; screen: home.screens.connection; home: home.screens.home; temporary: home.screens.temporary }
            }
            TabPage {
                index: 1
                Tabs.RoutesScreen { anchors.fill: parent; routes: home.screens.routes }
            }
            TabPage {
                index: 2
                Tabs.UsageScreen { anchors.fill: parent; usage: home.screens.usage; guardTabVisible: home.screens.home.usageVisible }
            }
            TabPage {
                index: 3
                AccountScreen { anchors.fill: parent; store: home.store; account: home.screens.account; screens: home.screens; settings: home.settings; guardTabVisible: home.screens.home.accountVisible }
            }
        }
        MacTabBar {
            Layout.fillWidth: true
            home: home.screens.home
        }
    }

    component TabPage: FocusScope {
        required property int index
        readonly property bool shown: home.tab === index
        objectName: "tab-page-" + index
        anchors.fill: parent
        opacity: shown ? 1 : 0
        enabled: shown
        visible: true
        Accessible.ignored: !shown
        activeFocusOnTab: shown
    }
}
