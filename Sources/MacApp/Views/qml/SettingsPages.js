// The settings pages by name, for the page that pushes them (the account tab, the system settings page). Each page
// takes `settings` (SettingsModels) and `store` (the store's Qt adapter) and tells its model when it comes into view
// and goes out of it:
//
//     stack.push(SettingsPages.url("system"), {settings: settings, store: store})
.pragma library

const pages = {
    system: "qrc:/tovek/shell/SystemSettingsPage.qml",
    connection: "qrc:/tovek/shell/ConnectionPreferencesPage.qml",
    refresh: "qrc:/tovek/shell/SubscriptionRefreshPage.qml",
    chinaRules: "qrc:/tovek/shell/ChinaRulesPage.qml"
}

function url(name) { return pages[name] || "" }
