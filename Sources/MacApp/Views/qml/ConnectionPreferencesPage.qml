// The "连接偏好" page the system settings page opens: the connection settings panel alone.
import QtQuick

SettingsPageFrame {
    id: page
    property QtObject settings: null
    property QtObject store: null
    objectName: "connection-preferences-page"
    title: "连接偏好"

    ConnectionSettings { width: parent.width; model: page.settings ? page.settings.connection : null }
}
