// "停止守护": ends the recovering guard through the store's stopRecovery().
import QtQuick

GuardAction {
    required property QtObject screen
    objectName: "stop-recovery"
    text: "停止守护"
    onClicked: screen.stop()
}
