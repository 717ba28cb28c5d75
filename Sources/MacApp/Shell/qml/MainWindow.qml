// The main window until the shell's scene takes its place: the paper ground, the connection's status and the
// overlays over the whole content. Closing it only hides it (the delegate's window filter).
import QtQuick
import QtQuick.Window
import Tovek.Style
import "qrc:/tovek/update"

Window {
    id: window
    required property QtObject store
    required property QtObject lifecycle

    title: "托维"
    width: 960
    height: 640
    visible: true
    color: GuardStyle.paper

    Text {
        anchors.centerIn: parent
        text: window.store.connection.status
        color: GuardStyle.ink
        font: GuardStyle.title2
    }

    NoticeOverlay {
        notice: window.store.notice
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
