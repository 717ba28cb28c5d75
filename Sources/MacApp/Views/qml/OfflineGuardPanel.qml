// The login screen's way out of a connection the core still holds while it looks for a line: empty (and taking no
// space) unless the guard is recovering; then the recovery controls (the issue actions while the core waits for
// the user, else "停止守护") and "查看本机诊断", which opens the local diagnostics in a sheet of its own. The sheet
// is a child window that would outlive the panel, so it closes whenever the connection leaves recovery.
import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Tovek.Style
import "qrc:/tovek/checklist" as Checklist

Column {
    id: panel
    required property QtObject screen  // ConnectionScreenModel
    property QtObject account: null    // AccountModels, which makes the diagnostics page's state
    property bool showDiagnostics: false
    readonly property bool recovering: screen.actionArea !== "button"
    readonly property alias sheet: sheet
    objectName: "offline-guard-panel"
    visible: recovering
    spacing: 16
    // After the change has settled: the sheet's window is torn down outside the binding that hid the panel.
    onRecoveringChanged: if (!recovering) Qt.callLater(() => { if (!panel.recovering) panel.showDiagnostics = false })

    Loader {
        width: panel.width
        active: panel.visible
        sourceComponent: panel.screen.actionArea === "issueActions" ? issue : stop
    }
    Button {
        objectName: "offline-diagnostics"
        text: "查看本机诊断"
        onClicked: panel.showDiagnostics = true
    }
    Component { id: issue; ConnectionIssueActions { screen: panel.screen } }
    Component { id: stop; StopRecoveryButton { screen: panel.screen } }

    Loader {
        id: sheet
        active: panel.showDiagnostics
        sourceComponent: Window {
            objectName: "offline-diagnostics-sheet"
            transientParent: panel.Window.window
            modality: Qt.WindowModal
            width: 640
            height: 720
            title: "连接诊断"
            color: GuardStyle.paper
            visible: true
            onClosing: panel.showDiagnostics = false
            StackView {
                id: sheetStack
                anchors.fill: parent
                Component.onCompleted: {
                    // A state of its own each time the sheet opens.
                    const state = panel.account ? panel.account.makeDiagnostics() : null
                    if (state) push(diagnostics, { "screen": state })
                    else push(unavailable)
                }
            }
            Component { id: diagnostics; Checklist.DiagnosticsScreen {} }
            Component {
                id: unavailable
                Rectangle {
                    color: GuardStyle.paper
                    Text { anchors.centerIn: parent; text: "本机诊断暂不可用。"; textFormat: Text.PlainText; font: GuardStyle.body; color: GuardStyle.ink }
                }
            }
        }
    }
}
