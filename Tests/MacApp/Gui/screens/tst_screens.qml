// The application's window through the store's adapter and the screen models, over the real store (scripted
// control API and core client, manual clock): signing in brings the home screen and signing out the login screen;
// Return in the e-mail field signs in; the alert "托维" shows the store's error as plain text and any dismissal
// clears it; the tab bar's geometry at the minimum width; a tab switch drops the focus; hidden tabs take no click;
// the connection screen's two layouts at 839 and 840 points; the routes tab's folds across a tab switch and a line
// chosen there; the temporary card's three looks; the temporary IP page's cards, sheets and dialogs; the bordered
// reset button. Screenshots of every state in
// Testing/Artifacts/gui.
import QtQuick
import QtQuick.Window
import QtTest

Item {
    id: root
    width: 100
    height: 100

    property var window: null

    TestCase {
        id: test
        name: "Screens"
        when: windowShown

        function open() {
            const component = Qt.createComponent("qrc:/tovek/shell/MainWindow.qml")
            verify(component.status === Component.Ready, component.errorString())
            root.window = component.createObject(null, { store: rig.store, lifecycle: rig, screens: rig.screens })
            verify(root.window !== null, "the window loads")
            root.window.requestActivate()
            tryVerify(() => root.window.active)
        }
        function init() {
            rig.reopen(false)
            open()
            root.window.width = 1020
            root.window.height = 780
            tryVerify(() => root.window.content !== null)
            waitForRendering(root.window.contentItem)
        }
        function cleanup() {
            root.window.destroy()
            root.window = null
            wait(50)
        }
        function find(name) {
            const item = findChild(root.window, name) ?? search(root.window.contentItem, name)
            verify(item !== null, "item " + name)
            return item
        }
        // Depth first through the visual tree (what a Repeater makes has no QObject parent to find it by).
        function search(item, name) {
            if (item.objectName === name) return item
            for (let i = 0; i < item.children.length; ++i) {
                const found = search(item.children[i], name)
                if (found) return found
            }
            return null
        }
        // The window in both appearances.
        function shot(name) {
            for (const dark of [false, true]) {
                rig.setAppearance(dark ? "dark" : "light")
                waitForRendering(root.window.contentItem)
                grabImage(root.window.contentItem).save(rig.artifact("screens-" + name + (dark ? "-dark" : "-light") + ".png"))
            }
            rig.setAppearance("")
        }
        // Types ASCII text key by key into the focused field.
        function type(text) {
            for (const c of text) {
                const code = c.charCodeAt(0)
                keyClick(code >= 97 && code <= 122 ? code - 32 : code)
            }
        }
        function signIn() {
            const email = find("login-email")
            email.forceActiveFocus()
            type("user@example.com")
            find("login-password").forceActiveFocus()
            type("pw")
            find("login-submit").clicked()
            tryVerify(() => rig.signInsAsked() === 1)
        }

        function test_signingInShowsTheHomeScreenAndSigningOutTheLoginScreen() {
            compare(root.window.content.objectName, "login-screen")
            compare(root.window.minimumWidth, 420)
            compare(root.window.minimumHeight, 640)
            shot("login-empty")
            const email = find("login-email")
            email.forceActiveFocus()
            type("  user@example.com ")
            find("login-password").forceActiveFocus()
            type("pw")
            const submit = find("login-submit")
            verify(submit.enabled)
            shot("login-filled")
            email.forceActiveFocus()
            keyClick(Qt.Key_Return)
            tryVerify(() => rig.signInsAsked() === 1, 2000, "Return in the e-mail field signs in")
            compare(rig.askedEmail(), "user@example.com")
            verify(!email.activeFocus, "the focus is dropped")
            compare(submit.text, "正在登录…")
            verify(!submit.enabled)
            verify(!email.enabled)
            shot("login-busy")
            rig.acceptSignIn()
            rig.answerAccount(["hk-1"])
            tryCompare(root.window.content, "objectName", "guard-home")
            shot("home-connection")
            rig.signOut()
            tryCompare(root.window.content, "objectName", "login-screen")
            compare(find("login-email").text, "", "a login screen that comes back starts empty")
            compare(find("login-password").text, "")
        }

        function test_theAlertShowsTheErrorAsPlainTextAndAnyDismissalClearsIt() {
            rig.setError("<b>粗体</b>")
            const alert = find("store-alert")
            tryCompare(alert, "opened", true)
            compare(alert.title, "托维")
            const message = find("store-alert-message")
            compare(message.text, "<b>粗体</b>")
            compare(message.textFormat, Text.PlainText)
            shot("alert")
            keyClick(Qt.Key_Escape)
            tryCompare(alert, "opened", false)
            compare(rig.store.connection.error, "", "Esc clears the error")
            rig.setError("又一次")
            tryCompare(alert, "opened", true, 2000, "a new error shows it again")
            mouseClick(find("store-alert-dismiss"))
            tryCompare(alert, "opened", false)
            compare(rig.store.connection.error, "")
        }

        function test_serviceTextsAreShownAsPlainTextAndFetchNothing() {
            const markup = "<b>香港</b><img src=\"" + rig.listenerURL() + "\">"
            rig.setError(markup)
            const alert = find("store-alert")
            tryCompare(alert, "opened", true)
            compare(find("store-alert-message").text, markup)
            keyClick(Qt.Key_Escape)
            signIn()
            rig.acceptSignIn()
            rig.answerAccount(["hk-1"])
            tryCompare(root.window.content, "objectName", "guard-home")
            rig.screens.home.tab = 0
            rig.nameLine(markup)
            tryCompare(find("connection-line-name"), "text", markup)
            shot("connection-markup-line")
            wait(300)
            compare(rig.listenerHits(), 0, "no image named in a service's text is fetched")
        }

        function test_theConnectionScreenThroughAStartARecoveryAndAStop() {
            signIn()
            rig.acceptSignIn()
            rig.answerAccount(["hk-1"])
            tryCompare(root.window.content, "objectName", "guard-home")
            rig.screens.home.tab = 0
            rig.setMode("global")
            const word = find("connection-status-word")
            const modes = find("routing-mode-switch")
            for (const width of [1020, 600]) {
                root.window.width = width
                compare(word.text, "尚未连接")
                verify(modes.enabled)
                verify(find("routing-mode-global").Accessible.selected)
                verify(!find("routing-mode-rules").Accessible.selected)
                shot("connection-idle-" + width)
            }
            root.window.width = 1020
            mouseClick(find("guard-connection-button"))
            tryCompare(word, "text", "守护已开启")
            const button = find("guard-connection-button")
            compare(button.Accessible.description, "守护已开启")
            compare(findChild(button, "connection-button-title").text, "结束本次守护")
            verify(!modes.enabled, "no mode change while the guard is on")
            shot("connection-active-1020")
            root.window.width = 600
            shot("connection-active-600")
            root.window.width = 1020
            rig.coreRecovers(true, true, "LOCAL_NETWORK_PERMISSION_REQUIRED")
            rig.advance(2000)
            tryCompare(word, "text", "连接需要处理")
            const advice = find("local-network-permission-required")
            compare(advice.text, "请在系统设置 → 隐私与安全 → 本地网络中允许托维访问，然后重试。")
            verify(find("retry-connection").enabled)
            shot("connection-manual-resume")
            root.window.width = 600
            shot("connection-manual-resume-narrow")
            root.window.width = 1020
            rig.coreRecovers(true, false, "")
            rig.advance(2000)
            tryCompare(word, "text", "等待线路恢复")
            shot("connection-waiting-for-line")
            root.window.width = 600
            shot("connection-waiting-for-line-narrow")
            root.window.width = 1020
            mouseClick(find("stop-recovery"))
            tryCompare(word, "text", "尚未连接")
            verify(modes.enabled)
        }

        function test_theStatusWordOfEachPhase_data() {
            return [
                { tag: "preparing", word: "准备线路", title: "取消连接", enabled: true },
                { tag: "connecting", word: "正在连接", title: "取消连接", enabled: true },
                { tag: "disconnecting", word: "正在断开", title: "正在结束守护…", enabled: false },
                { tag: "failed", word: "连接未完成", title: "开启守护", enabled: true },
            ]
        }
        function test_theStatusWordOfEachPhase(row) {
            signIn()
            rig.acceptSignIn()
            rig.answerAccount(["hk-1"])
            tryCompare(root.window.content, "objectName", "guard-home")
            rig.screens.home.tab = 0
            rig.setPhase(row.tag)
            tryCompare(find("connection-status-word"), "text", row.word)
            const button = find("guard-connection-button")
            compare(findChild(button, "connection-button-title").text, row.title)
            compare(button.enabled, row.enabled)
            shot("connection-" + row.tag)
            root.window.width = 600
            shot("connection-" + row.tag + "-narrow")
            rig.setPhase("disconnected")
        }

        function test_aTransientCatalogueFailureLeavesTheCatalogueButtonWhichThenLoads() {
            signIn()
            rig.acceptSignIn()
            for (const wait of [1000, 3000, 0]) {
                tryVerify(() => rig.accountLoadsAsked() === 1)
                rig.failAccountLoad()
                if (wait > 0) rig.advance(wait)
            }
            const submit = find("login-submit")
            tryCompare(submit, "text", "同步线路")
            verify(submit.enabled)
            verify(!find("login-email").enabled, "the fields wait")
            shot("login-catalogue-pending")
            mouseClick(submit)
            tryVerify(() => rig.accountLoadsAsked() === 1, 2000, "the load runs again at once")
            verify(!submit.enabled)
            compare(submit.text, "同步线路")
            shot("login-catalogue-loading")
            rig.answerAccount(["hk-1"])
            tryCompare(root.window.content, "objectName", "guard-home")
        }

        function test_aFailedSignInKeepsBothFields() {
            signIn()
            rig.refuseSignIn("LOGIN")
            tryCompare(find("store-alert"), "opened", true)
            compare(find("login-email").text, "user@example.com")
            compare(find("login-password").text, "pw")
        }

        function test_theHomeScreenAtItsWidths() {
            signIn()
            rig.acceptSignIn()
            rig.answerAccount(["hk-1"])
            tryCompare(root.window.content, "objectName", "guard-home")
            // The stored tab of the last run does not matter here.
            rig.screens.home.tab = 0
            root.window.width = 420
            waitForRendering(root.window.contentItem)
            const bar = find("tab-bar")
            compare(bar.width, 372, "the tab bar fills the minimum width less 24 on each side")
            const first = find("tab-button-0")
            const last = find("tab-button-3")
            fuzzyCompare(first.width, last.width, 0.5, "the four share it equally")
            shot("home-narrow")
            for (const [width, wide] of [[839, false], [840, true]]) {
                root.window.width = width + 0
                waitForRendering(root.window.contentItem)
                const screen = find("connection-screen")
                tryCompare(screen, "wide", wide)
                const side = find("connection-side-column")
                const card = find("connection-card")
                if (wide) {
                    verify(side.width <= 354, "a side column at most 354 wide")
                    compare(side.y, card.y, "side by side")
                } else {
                    verify(side.y > card.y, "stacked")
                    compare(side.width, card.width, "at full width")
                }
                shot("connection-" + width)
            }
        }

        function test_aTabSwitchDropsTheFocusAndHiddenTabsTakeNoClick() {
            signIn()
            rig.acceptSignIn()
            rig.answerAccount(["hk-1"])
            tryCompare(root.window.content, "objectName", "guard-home")
            rig.screens.home.tab = 0
            const lineRow = find("connection-line-row")
            lineRow.forceActiveFocus()
            verify(lineRow.activeFocus)
            // A change of the tab from a screen (as the lines screen makes it) behaves like a press.
            rig.screens.home.tab = 2
            verify(!lineRow.activeFocus, "the screen left keeps no focus")
            lineRow.forceActiveFocus()
            verify(!lineRow.activeFocus, "a hidden screen takes no focus")
            mouseClick(find("tab-button-2"))
            compare(rig.screens.home.tab, 2)
            const page0 = find("tab-page-0")
            compare(page0.opacity, 0)
            verify(!page0.enabled, "a hidden tab takes no click")
            verify(page0.Accessible.ignored, "nor accessibility focus")
            verify(rig.screens.home.usageVisible)
            verify(!rig.screens.home.accountVisible)
            shot("home-usage")
            mouseClick(find("tab-button-1"))
            shot("home-lines")
            mouseClick(find("tab-button-3"))
            verify(rig.screens.home.accountVisible)
            shot("home-account")
            mouseClick(find("tab-button-0"))
            mouseClick(lineRow)
            compare(rig.screens.home.tab, 1, "the line row opens the lines tab")
        }

        // The routes tab is the page over the store, alive across tab switches: a folded group stays folded, and
        // a line chosen there brings the connection tab.
        function test_theRoutesTabKeepsItsFoldsAndAChosenLineShowsTheConnectionTab() {
            signIn()
            rig.acceptSignIn()
            rig.answerAccount(["hk-1"])
            tryCompare(root.window.content, "objectName", "guard-home")
            rig.publishGroupedEndpoints({ "": ["hk-1"], "asia": ["jp-1", "sg-1"] })
            mouseClick(find("tab-button-1"))
            compare(rig.screens.home.tab, 1)
            const page = find("tab-page-1")
            const routes = page.children[0]
            const row = (id) => search(page, "route-row:" + id)
            tryVerify(() => row("jp-1") !== null && row("jp-1").visible, 2000, "the group's lines are shown")
            const groupLabel = find("route-group-label:group:asia")
            waitForRendering(root.window.contentItem)
            tryVerify(() => groupLabel.width > 0, 2000, "the page is laid out")
            mouseClick(groupLabel)
            tryVerify(() => !row("jp-1").visible, 2000, "a folded group hides its lines")
            verify(row("hk-1").visible)
            shot("home-routes-folded")
            mouseClick(find("tab-button-2"))
            mouseClick(find("tab-button-1"))
            compare(page.children[0], routes, "the same page comes back")
            verify(!row("jp-1").visible, "still folded after a tab switch")
            mouseClick(search(page, "route-choose:hk-1"))
            compare(rig.screens.home.tab, 0, "a chosen line shows the connection tab")
        }

        // The temporary card's three looks on a running guard: no lease, a lease being restored, and the lease's
        // line carrying the traffic (its exit label, as the service wrote it, with the badge and the outline).
        function test_theTemporaryCardInItsThreeLooks() {
            signIn()
            rig.acceptSignIn()
            rig.answerAccount(["hk-1"])
            tryCompare(root.window.content, "objectName", "guard-home")
            rig.screens.home.tab = 0
            mouseClick(find("guard-connection-button"))
            tryCompare(find("connection-status-word"), "text", "守护已开启")
            const label = "香港 · <b>203.0.113.7</b>"
            const card = find("temporary-card")
            for (const row of [{ look: "none", subtitle: "未启用", carrying: false },
                               { look: "restoring", subtitle: "正在恢复临时出口", carrying: false },
                               { look: "carrying", subtitle: label, carrying: true }]) {
                rig.useTemporaryExit(row.look, label)
                rig.advance(2000)
                tryCompare(find("temporary-subtitle"), "text", row.subtitle, 2000, row.look)
                compare(card.Accessible.description, row.subtitle, row.look)
                compare(find("temporary-badge").visible, row.carrying, row.look + ": the in-use badge")
                compare(find("temporary-active-outline").visible, row.carrying, row.look + ": the outline")
                shot("connection-temporary-" + row.look)
            }
            rig.useTemporaryExit("none", "")
            rig.coreRecovers(false, false, "")
        }

        function test_anUnreadableVaultShowsTheResetBlock() {
            root.window.destroy()
            wait(0)
            rig.reopen(true)
            open()
            tryVerify(() => root.window.content !== null)
            const alert = find("store-alert")
            tryCompare(alert, "opened", true)
            compare(find("store-alert-message").text, "本机登录信息不可用，请清除后重新登录。")
            keyClick(Qt.Key_Escape)
            tryCompare(alert, "opened", false)
            const block = find("login-reset-block")
            verify(block.visible)
            // The reset button is drawn bordered: its edge and its padding differ from the card just outside it.
            const reset = find("login-reset")
            waitForRendering(root.window.contentItem)
            const image = grabImage(root.window.contentItem)
            const at = (x) => {
                const point = reset.mapToItem(root.window.contentItem, x, reset.height / 2)
                return image.pixel(Math.round(point.x), Math.round(point.y))
            }
            const outside = at(-4)
            verify(!Qt.colorEqual(at(0), outside), "a border line at the edge")
            verify(!Qt.colorEqual(at(5), outside), "a bezel inside the border")
            shot("login-unreadable-vault")
            mouseClick(find("login-reset"))
            const dialog = root.window.content.resetDialog
            tryCompare(dialog, "opened", true)
            compare(dialog.title, "清除本机登录信息？")
            shot("login-reset-dialog")
            mouseClick(find("login-reset-confirm"))
            tryCompare(dialog, "opened", false)
            tryCompare(block, "visible", false)
        }
            // The temporary exits' card opens their page over the connection screen: the listing it fetches on appear,
        // the cards in their states, both widths, the order history, and "完成" closes it.
        function test_theTemporaryCardOpensTheTemporaryIPPage() {
            signIn()
            rig.acceptSignIn()
            rig.answerAccount(["hk-1"])
            rig.screens.home.tab = 0
            const before = rig.temporaryCalls()
            find("temporary-card").clicked()
            find("temporary-page")
            tryVerify(() => rig.temporaryCalls() === before + 1, 2000, "the page lists the exits on appear")
            const lease = (id, state, end) => ({ id: id, exitIp: "198.51.100." + id.length, region: "韩国", state: state,
                                                 expiresAt: end, connection: null, purchasedAt: null })
            rig.answerTemporary(JSON.stringify({ success: true, data: {
                purchaseRegions: [{ code: "KR", name: "韩国" }, { code: "JP", name: "日本" }],
                operations: [{ id: "o1", state: "DELIVERED", createdAt: "2026-03-01T08:30:00.000Z", quantity: 2, item: 0 },
                             { id: "o2", state: "REVIEW", createdAt: "2026-03-01T08:30:00.000Z", quantity: 2, item: 1 }],
                unitPriceFen: 150, termHours: 6, balanceCny: "10.00", supplyConfigured: true,
                leases: [lease("L1", "available", "2099-01-01T00:00:00.000Z"), lease("L22", "offline", "2099-01-01T00:00:00.000Z"),
                         lease("L333", "expired", "2001-01-01T00:00:00.000Z")] } }))
            tryVerify(() => search(root.window.contentItem, "temporary-lease-L1") !== null)
            compare(find("temporary-route-value").text, "守护未连接")
            shot("temporary-wide")
            root.window.width = 700
            waitForRendering(root.window.contentItem)
            shot("temporary-narrow")
            find("temporary-buy").clicked()
            tryVerify(() => rig.screens.temporary.actionMessage === "请先在首页开启守护，再确认购买。")
            find("temporary-region").clicked()
            tryCompare(find("temporary-regions"), "visible", true)
            rig.screens.temporary.regionSearch = "korea"
            tryVerify(() => rig.screens.temporary.matchingRegions.length === 1)
            shot("temporary-region-korea")
            find("temporary-region-KR").clicked()
            tryCompare(find("temporary-regions"), "visible", false)
            compare(rig.screens.temporary.regionCode, "KR")
            find("temporary-lease-L1")
            rig.screens.temporary.askRemoval("L1")
            tryCompare(find("temporary-removal"), "visible", true)
            shot("temporary-removal")
            rig.screens.temporary.closeRemoval()
            tryCompare(find("temporary-removal"), "visible", false)
            find("temporary-history").clicked()
            shot("temporary-orders")
            find("temporary-history-close").clicked()
            find("temporary-done").clicked()
            tryVerify(() => search(root.window.contentItem, "temporary-page") === null, 2000, "完成 closes the page")
        }

        // The page over a running guard, reduce motion on: a card in each pill state (the exit in use with its
        // outline, held at the pulse's middle and not animated; the same lease while restoring without it), the
        // sheets at their sizes (the picker at its least width in the narrowest window), the quote sheet
        // dismissed by its scrim, and the renewal dialog.
        function test_theTemporaryPagesCardsSheetsAndDialogs() {
            rig.setReduceMotion(true)
            signIn()
            rig.acceptSignIn()
            rig.answerAccount(["hk-1"])
            tryCompare(root.window.content, "objectName", "guard-home")
            rig.screens.home.tab = 0
            mouseClick(find("guard-connection-button"))
            tryCompare(find("connection-status-word"), "text", "守护已开启")
            let calls = rig.temporaryCalls()
            find("temporary-card").clicked()
            find("temporary-page")
            tryVerify(() => rig.temporaryCalls() === calls + 1, 2000, "the page lists the exits on appear")
            const lease = (id, state, end) => ({ id: id, exitIp: "198.51.100." + id.length, region: "韩国", state: state,
                                                 expiresAt: end, connection: null, purchasedAt: null })
            const listing = JSON.stringify({ success: true, data: {
                purchaseRegions: [{ code: "KR", name: "韩国" }, { code: "JP", name: "日本" }],
                operations: [{ id: "o1", state: "DELIVERED", createdAt: "2026-03-01T08:30:00.000Z", quantity: 1, item: 0 }],
                unitPriceFen: 150, termHours: 6, balanceCny: "10.00", supplyConfigured: true,
                leases: [lease("lease-1", "available", "2099-01-01T00:00:00.000Z"),
                         lease("L2", "available", "2099-01-01T00:00:00.000Z"),
                         lease("L33", "offline", "2099-01-01T00:00:00.000Z"),
                         lease("L444", "expired", "2001-01-01T00:00:00.000Z"),
                         lease("L5555", "paused", "2099-01-01T00:00:00.000Z")] } })
            rig.answerTemporary(listing)
            tryVerify(() => search(root.window.contentItem, "temporary-lease-L2") !== null)
            const pill = id => find("temporary-pill-" + id).text
            const outline = id => find("temporary-outline-" + id)
            // The card scrolled to the top, then the window shot. The list makes its cards anew each tick, and the old ones
            // stay in the tree until deleted: the card is looked up again until the one found is in view.
            const shootCard = (id, name) => {
                const scroll = find("temporary-scroll")
                const live = () => search(root.window.contentItem, "temporary-lease-" + id)
                tryVerify(() => {
                    scroll.contentY = Math.max(0, scroll.contentY + live().mapToItem(root.window.contentItem, 0, 0).y - 18)
                    waitForRendering(root.window.contentItem)
                    return Math.abs(live().mapToItem(root.window.contentItem, 0, 0).y - 18) < 1
                }, 3000, id + " scrolled into view")
                shot("temporary-card-" + name)
                scroll.contentY = 0
            }
            for (const row of [{ id: "L2", pill: "可用", name: "available" }, { id: "L33", pill: "提前离线", name: "offline" },
                               { id: "L444", pill: "已到期", name: "ended" }, { id: "L5555", pill: "待确认", name: "unconfirmed" }]) {
                compare(pill(row.id), row.pill, row.id)
                verify(!outline(row.id).visible, row.id + ": no outline")
                shootCard(row.id, row.name)
            }
            // The exit in use: the outline, still at the pulse's middle; with motion allowed it runs its timeline.
            rig.useTemporaryExit("carrying", "韩国 · 198.51.100.7")
            rig.advance(2000)
            tryCompare(find("temporary-pill-lease-1"), "text", "使用中", 2000)
            verify(outline("lease-1").visible, "the exit in use is outlined")
            compare(outline("lease-1").pulse, 0.5)
            verify(!findChild(outline("lease-1"), "temporary-outline-timeline").running, "no animation with reduce motion")
            shootCard("lease-1", "in-use")
            rig.setReduceMotion(false)
            verify(findChild(outline("lease-1"), "temporary-outline-timeline").running, "the outline pulses")
            // One pulse every 3 s from 2001-01-01, dark at its start and brightest halfway.
            fuzzyCompare(outline("lease-1").pulseAt(978307200 + 3 * 1000), 0, 1e-9)
            fuzzyCompare(outline("lease-1").pulseAt(978307200 + 1.5), 1, 1e-9)
            fuzzyCompare(outline("lease-1").pulseAt(978307200 + 0.75), 0.5, 1e-9)
            rig.setReduceMotion(true)
            compare(outline("lease-1").pulse, 0.5)
            rig.useTemporaryExit("restoring", "韩国 · 198.51.100.7")
            rig.advance(2000)
            tryCompare(find("temporary-pill-lease-1"), "text", "恢复中", 2000)
            verify(!outline("lease-1").visible, "no outline while restoring")
            shootCard("lease-1", "restoring")
            rig.useTemporaryExit("none", "")
            rig.coreRuns("hk-1")
            rig.advance(2000)
            tryCompare(find("temporary-pill-lease-1"), "text", "可用", 2000)
            tryCompare(rig.screens.temporary, "routeBadge", "守护已开启", 2000)
            // The region picker: 440 × 540 where the window allows, its least height in a low window.
            find("temporary-region").clicked()
            const picker = find("temporary-regions")
            tryCompare(picker, "visible", true)
            compare(picker.panel.width, 440)
            compare(picker.panel.height, 540)
            rig.screens.temporary.regionSearch = "korea"
            tryVerify(() => rig.screens.temporary.matchingRegions.length === 1)
            verify(find("temporary-region-clear").visible, "a search shows its clear button")
            shot("temporary-region-sheet-korea")
            find("temporary-region-clear").clicked()
            compare(rig.screens.temporary.regionSearch, "")
            root.window.width = 420
            tryCompare(picker.panel, "width", 380, 2000, "the least width in the narrowest window")
            mouseClick(picker, 5, 5)
            tryCompare(picker, "visible", false, 2000, "the scrim dismisses the picker")
            root.window.width = 1020
            // The quote sheet, 380 wide, made from a fresh listing; the scrim dismisses it and drops the quote.
            calls = rig.temporaryCalls()
            find("temporary-buy").clicked()
            tryVerify(() => rig.temporaryCalls() === calls + 1, 2000, "the preparation lists afresh: " + rig.screens.temporary.actionMessage)
            rig.answerTemporary(listing)
            const quote = find("temporary-quote")
            tryCompare(quote, "visible", true)
            compare(quote.panel.width, 380)
            compare(rig.screens.temporary.quote.total, "1.50")
            shot("temporary-quote")
            mouseClick(quote, 5, 5)
            tryCompare(quote, "visible", false)
            compare(rig.screens.temporary.quote.total, undefined)
            // The order history at 460 × 430 and the renewal dialog.
            find("temporary-history").clicked()
            const orders = find("temporary-orders")
            compare(orders.panel.width, 460)
            compare(orders.panel.height, 430)
            shot("temporary-orders-sheet")
            find("temporary-history-close").clicked()
            rig.screens.temporary.askRenewal("L2")
            tryCompare(find("temporary-renewal"), "visible", true)
            shot("temporary-renewal")
            rig.screens.temporary.closeRenewal()
            tryCompare(find("temporary-renewal"), "visible", false)
            rig.coreRecovers(false, false, "")
        }
    }
}
