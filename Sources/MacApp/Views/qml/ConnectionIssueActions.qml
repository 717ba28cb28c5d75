// What takes the connect button's place while the core waits for the user to retry a lost line: the advice the
// last failure selects, "重试连接" (not while a retry runs or the store is busy) and "停止守护". Three items
// without a container: they stack with the enclosing column's spacing.
import QtQuick
import Tovek.Style

Column {
    id: actions
    required property QtObject screen  // the connection screen's model
    spacing: 16

    Text {
        objectName: actions.screen.adviceIdentifier === "" ? "connection-advice" : actions.screen.adviceIdentifier
        width: actions.width
        text: actions.screen.adviceText
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: GuardStyle.subheadline
        color: GuardStyle.ink
    }
    GuardAction {
        objectName: "retry-connection"
        width: actions.width
        text: "重试连接"
        enabled: actions.screen.retryEnabled
        onClicked: actions.screen.resume()
    }
    StopRecoveryButton { width: actions.width; screen: actions.screen }
}
