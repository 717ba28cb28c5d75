// The connection preferences panel over the real store: a switch click reaches the store and the switch shows
// the store's value; a disabled row takes no change; the TUN line while connected and while recovering.
// Screenshots in both appearances.
import QtQuick
import QtTest
import "qrc:/tovek/shell"

Rectangle {
    id: root
    width: 620
    height: 460
    color: "#F7F5EB"

    ConnectionSettings { id: panel; x: 24; y: 24; width: 572; model: rig.settings.connection }

    TestCase {
        name: "ConnectionSettings"
        when: windowShown

        function find(name) { return findChild(panel, name) }
        function shot(name) {
            for (const dark of [false, true]) {
                rig.setAppearance(dark ? "dark" : "light")
                root.color = dark ? "#121A17" : "#F7F5EB"
                waitForRendering(root)
                grabImage(root).save(rig.artifact("settings-" + name + (dark ? "-dark" : "-light") + ".png"))
            }
            rig.setAppearance("")
            root.color = "#F7F5EB"
        }

        function test_theSwitchesShowTheStoreAndTheLineFollowsTheConnection() {
            const tun = find("tun-mode")
            const proxy = find("system-proxy-mode")
            verify(tun.enabled)
            const before = tun.checked
            mouseClick(tun)
            tryCompare(tun, "checked", !before)
            compare(rig.settings.connection.tunEnabled, !before, "the store holds what the switch shows")
            shot("disconnected")

            rig.setPhase("connecting")  // setting up, the core not recovering: no change taken
            verify(!tun.enabled)
            verify(!proxy.enabled)
            const held = tun.checked
            mouseClick(tun)
            wait(50)
            compare(tun.checked, held, "a disabled row keeps the store's value")
            compare(rig.settings.connection.tunEnabled, held)
            shot("connecting")

            rig.setPhase("connected")
            tryCompare(find("failover-policy"), "enabled", false)
            shot("connected")
            rig.setPhase("disconnected")
            verify(find("failover-policy").enabled)
        }
    }
}
