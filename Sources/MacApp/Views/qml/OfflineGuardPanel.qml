// Stands in for the offline guard panel above the login form until its own view is built: empty unless the guard
// is recovering; then the recovery controls (the issue actions while the core waits for the user, else the stop
// button). The local diagnostics it will open are not built yet.
import QtQuick

Column {
    id: panel
    required property QtObject screen  // ConnectionScreenModel
    objectName: "offline-guard-panel"
    visible: screen.actionArea !== "button"
    spacing: 16
    Loader {
        width: panel.width
        active: panel.visible
        sourceComponent: panel.screen.actionArea === "issueActions" ? issue : stop
    }
    Component { id: issue; ConnectionIssueActions { screen: panel.screen } }
    Component { id: stop; StopRecoveryButton { screen: panel.screen } }
}
