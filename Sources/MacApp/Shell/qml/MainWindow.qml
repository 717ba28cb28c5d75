// The application's one window, titled "托维": the login screen while no account is loaded and no stored session
// is being restored, else the home screen. Over every screen: the store's notice at the top and the one alert
// "托维" for the store's error (any dismissal clears the error; a new error shows it again). At least 420 × 640
// points; 1020 × 780 the first time, then the size it had. Closing it only hides it (the delegate's window filter).
import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Tovek.Style
import "qrc:/tovek/update"

Window {
    id: window
    required property QtObject store      // StoreAdapter
    required property QtObject lifecycle  // QtLifecycle
    required property QtObject screens    // ScreenModels
    property QtObject settings: null      // SettingsModels: the settings pages' models (SettingsPages.js)
    readonly property bool signedIn: store.catalogue.signedIn || store.connection.restoringSession
    readonly property Item content: loader.item

    title: "托维"
    width: screens.windowSize.width
    height: screens.windowSize.height
    minimumWidth: 420
    minimumHeight: 640
    visible: true
    color: GuardStyle.paper
    onWidthChanged: screens.windowSize = Qt.size(width, height)
    onHeightChanged: screens.windowSize = Qt.size(width, height)

    Loader {
        id: loader
        anchors.fill: parent
        sourceComponent: window.signedIn ? home : login
    }
    Component {
        id: login
        LoginScreen { login: window.screens.login; connection: window.screens.connection; account: window.screens.account }
    }
    Component {
        id: home
        GuardHome { store: window.store; screens: window.screens; settings: window.settings }
    }

    NoticeOverlay {
        notice: window.store.notice
    }

    Dialog {
        id: alert
        objectName: "store-alert"
        readonly property string message: window.store.connection.error
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(360, window.width - 48)
        modal: true
        title: "托维"
        focus: true
        visible: message !== ""
        closePolicy: Popup.CloseOnEscape
        onClosed: window.store.connection.dismissError()
        Label {
            objectName: "store-alert-message"
            width: alert.availableWidth
            text: alert.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "store-alert-dismiss"
                text: "知道了"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            onRejected: alert.close()
        }
    }

    // The update sheet over the content while the update model shows it; after a committed update its dismissal
    // quits through the delegate (the adapter's quitRequested).
    UpdateDialog {
        update: window.store.updates.dialog
        onCancelUpdate: window.store.updates.cancelUpdate()
        onSnooze: window.store.updates.snooze()
        onDownload: window.store.updates.download()
        onReveal: window.store.updates.reveal()
        onDone: window.store.updates.done()
        onDismissed: window.store.updates.dismissed()
    }

    Shortcut {
        sequence: StandardKey.Quit
        context: Qt.ApplicationShortcut
        onActivated: window.lifecycle.quit()
    }
}
