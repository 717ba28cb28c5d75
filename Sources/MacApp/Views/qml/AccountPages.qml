// The pages the account tab pushes, by name: where each page's QML lives and what it is handed. A page that has
// no home in this build (a neighbour's page not merged yet) or whose model is not provided gets the plain
// pending page instead, titled as its row, so every row still pushes something.
import QtQml
import "SettingsPages.js" as SettingsPages

QtObject {
    id: pages
    required property QtObject account  // AccountModels
    property QtObject store: null       // StoreAdapter, for the pages of the settings family
    property QtObject screens: null     // ScreenModels
    property QtObject settings: null    // SettingsModels, for the system settings page and the pages it pushes

    // name → [url, function returning the page's properties, or null when it cannot be made]
    readonly property var table: ({
        "security": ["qrc:/tovek/shell/AccountSecurityScreen.qml", () => ({ "model": pages.account.security })],
        "password": ["qrc:/tovek/shell/PasswordChangeScreen.qml", () => ({ "model": pages.account.passwordChange })],
        "email": ["qrc:/tovek/shell/EmailChangeScreen.qml", () => ({ "model": pages.account.emailChange })],
        "announcements": ["qrc:/tovek/shell/AnnouncementsScreen.qml", () => ({ "model": pages.account.announcements })],
        "diagnostics": ["qrc:/tovek/checklist/DiagnosticsScreen.qml", () => {
            const screen = pages.account.makeDiagnostics()
            return screen ? { "screen": screen } : null
        }],
        "system-settings": [SettingsPages.url("system"),
                            () => pages.settings ? { "settings": pages.settings, "store": pages.store } : null],
        "privacy": ["qrc:/tovek/tabs/PrivacyScreen.qml", () => pages.account.about ? { "about": pages.account.about } : null],
        "about": ["qrc:/tovek/tabs/AboutScreen.qml", () => pages.account.about ? { "about": pages.account.about } : null]
    })

    // [component, properties] for `name`, the pending page titled `title` when it cannot be made.
    function make(name, title) {
        const entry = table[name]
        if (entry) {
            const component = Qt.createComponent(entry[0])
            const properties = component.status === Component.Ready ? entry[1]() : null
            if (properties) return [component, properties]
            if (component.status === Component.Error) console.warn("account page", name, component.errorString())
        }
        return [Qt.createComponent("qrc:/tovek/shell/PendingPage.qml"), { "title": title }]
    }
}
