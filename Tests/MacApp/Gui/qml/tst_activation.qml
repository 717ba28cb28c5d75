// The application becoming active asks the store for a sync when one is due: a signed-in account that has not
// synced yet syncs; the application going inactive asks nothing.
import QtQuick
import QtTest

Item {
    TestCase {
        name: "StoreAdapterActivation"
        when: windowShown

        function test_becomingActiveSyncsWhenDue() {
            rig.signInQuietly()
            rig.applicationState(false)
            wait(0)
            compare(rig.bootstrapCalls(), 0, "going inactive asks nothing")
            rig.applicationState(true)
            tryVerify(() => rig.bootstrapCalls() === 1)
            verify(rig.store.session.busy)
        }
    }
}
