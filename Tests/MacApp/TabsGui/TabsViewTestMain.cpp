// The tab pages under Qt Quick Test (Xvfb): each tst_*.qml file of the folder gets `tabs` (TabsRig) with the
// pages' view models over the real store on the manual clock, and the application's QML types and resources.

#include <QtQuickTest/quicktest.h>
#include <QtCore/QFile>
#include <QtGui/QGuiApplication>
#include <QtGui/QPalette>
#include <QtNetwork/QTcpServer>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>

#include <filesystem>
#include <fstream>

#include "GuardDomain/Build/MacBuild.hpp"
#include "MacApp/Gui/GuiRig.hpp"
#include "MacApp/Shell/GuardStyle.hpp"
#include "MacApp/Tabs/AboutPages.hpp"
#include "MacApp/Tabs/RoutesModel.hpp"
#include "MacApp/Tabs/UsageModel.hpp"
#include "Support/TemporaryDirectory.hpp"

namespace tovek::guitest {

// The object QML sees as `tabs`. The view models are created in the constructor and kept until
// destruction, which is why their properties can be CONSTANT. The invokables change the store,
// clock or palette underneath, and the pages have to follow through the view models.
class TabsRig final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* routes READ routes CONSTANT)
    Q_PROPERTY(QObject* usage READ usage CONSTANT)
    Q_PROPERTY(QObject* about READ about CONSTANT)
    Q_PROPERTY(QString buildVersion READ buildVersion CONSTANT)
    Q_PROPERTY(QString noticesFile READ noticesFile CONSTANT)

public:
    // The account is signed in and the clock moved before the view models are built, so they start
    // on a ready store. The step is the real time minus the manual clock's time, which brings the
    // two level.
    TabsRig() {
        const auto& store = gui_.guardStore();
        auto main = gui_.rig().runtime.mainExecutor();
        GuardStoreInspector inspector(*store);
        inspector.signIn("user@example.com");
        // The key is that of the signed-in account, so this has to follow signIn.
        inspector.setActiveProcessAccount(*store->processAccountKey());
        // The usage database prunes by the real date: the pages' wall clock stands at it.
        gui_.rig().clock->stepWall(
            std::chrono::duration_cast<rt::Duration>(std::chrono::system_clock::now() - gui_.rig().clock->wallNow()));
        routes_ = std::make_unique<RoutesViewModel>(store, main);
        usage_ = std::make_unique<UsageViewModel>(store, main, gui_.rig().clock);
        about_ = std::make_unique<AboutViewModel>(InstallationSettings{});
        about_->setInfoPlist(std::nullopt);
    }
    // The view models that use the store and its executor go first, while gui_ is still whole.
    ~TabsRig() override {
        routes_.reset();
        usage_.reset();
    }

    QObject* routes() const { return routes_.get(); }
    QObject* usage() const { return usage_.get(); }
    QObject* about() const { return about_.get(); }
    // The length is passed along, so the version need not end in a null character.
    QString buildVersion() const { return QString::fromUtf8(MacBuild::version.data(), MacBuild::version.size()); }
    QString noticesFile() const { return QStringLiteral(TOVEK_NOTICES_FILE); }

    Q_INVOKABLE void advance(int milliseconds) { gui_.advance(milliseconds); }
    Q_INVOKABLE QString artifact(const QString& name) const { return gui_.artifact(name); }

    // Lines by id and name, with a group for every third: the grouping the page folds.
    Q_INVOKABLE void publishLines(const QStringList& names) {
        std::vector<NodeEndpoint> lines;
        int index = 0;
        for (const QString& name : names) {
            auto line = storetest::line("l" + std::to_string(index), "l" + std::to_string(index) + ".example");
            line.name = name.toStdString();
            // Indexes 0, 3, 6 and so on share the group id "asia", but each brings its own line
            // name as the group name. With five names, l0 and l3 are grouped under one id with two
            // different names, and l1, l2 and l4 stand alone.
            line.groupID = index % 3 == 0 ? std::optional<std::string>("asia") : std::nullopt;
            line.groupName = index % 3 == 0 ? std::optional<std::string>(name.toStdString()) : std::nullopt;
            line.transport = index % 2 ? NodeTransport::vless : NodeTransport::hysteria2;
            lines.push_back(std::move(line));
            ++index;
        }
        GuardStoreInspector(*gui_.guardStore()).publishEndpoints(std::move(lines));
    }
    // A bootstrap and a usage record with items named `name`.
    Q_INVOKABLE void publishUsage(const QString& name) {
        Bootstrap bootstrap = storetest::account();
        // The same text goes into the balance and into the item's name and category, so one call
        // shows how the pages treat an unusual string in each place. The free allowance is a
        // quarter used: 268435456 of 1073741824.
        bootstrap.account.serviceBalanceCny = name.toStdString();
        bootstrap.todayTraffic = Bootstrap::TodayTraffic{"1610612736"};
        bootstrap.freeTraffic =
            Bootstrap::FreeTraffic{.limitBytes = "1073741824", .usedBytes = "268435456", .remainingBytes = "805306368"};
        GuardStoreInspector inspector(*gui_.guardStore());
        inspector.publishBootstrap(bootstrap);
        ClientUsagePage page;
        ClientUsageItem item{.id = "p1",
                             .name = name.toStdString(),
                             .category = name.toStdString(),
                             .totalBytes = "1073741824",
                             .usedBytes = "536870912",
                             .remainingBytes = "536870912"};
        // One item serves both sections, so the id "p1" occurs in each of them.
        page.packages = {item};
        page.dedicated = {item};
        inspector.publishUsage(page);
    }
    // Per-process rows now, the process named `name` first.
    Q_INVOKABLE void processTraffic(const QString& name, int count) {
        ProcessUsageSnapshot snapshot{.id = Uuid::random(), .session = Uuid::random(), .totals = {}};
        // Buckets are five minutes long, numbered by whole seconds since 1970 divided by 300:
        // 1700000100 to 1700000399 all give 5666667. Using the current time puts the rows in the
        // present bucket.
        const auto bucket =
            static_cast<std::int64_t>(Date::fromTimePoint(gui_.rig().clock->wallNow()).unixSeconds()) / 300;
        // Uploads fall by one per row while downloads stay equal. A count of 3 gives 1003, 1002
        // and 1001, so the process called `name` has the largest total and no two rows tie. A
        // count of 0 sends an empty snapshot.
        for (int i = 0; i < count; ++i)
            snapshot.totals.push_back({.owner = "o" + std::to_string(i),
                                       .name = i == 0 ? name.toStdString() : "proc" + std::to_string(i),
                                       .upload = 1000 + count - i,
                                       .download = 2000,
                                       .bucket = bucket});
        gui_.guardStore()->receiveProcessUsage(snapshot);
    }
    // Lets the database work on the worker thread end and the GUI thread run what it resumed.
    Q_INVOKABLE void settle() {
        // Finished database work resumes code on the GUI thread, which may queue more database
        // work, so the two are drained in turn. Four rounds are the limit; a longer chain needs
        // another call.
        for (int i = 0; i < 4; ++i) {
            gui_.rig().drainWorkers();
            QCoreApplication::processEvents();
        }
    }

    Q_INVOKABLE void setDark(bool dark) {
        // Works on a copy of the current palette, so the other colour roles keep their values. The
        // change applies to the whole application and lasts until the next call.
        QPalette palette = QGuiApplication::palette();
        palette.setColor(QPalette::Window, dark ? QColor(0x12, 0x12, 0x12) : QColor(0xF0, 0xF0, 0xF0));
        palette.setColor(QPalette::WindowText, dark ? Qt::white : Qt::black);
        QGuiApplication::setPalette(palette);
    }

    // A listener on loopback that counts the connections it is offered.
    Q_INVOKABLE int listen() {
        // Port 0 lets the system pick a free port, which is returned for the test to build its
        // address from.
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied each
            // time. The count moves only while the event loop runs.
            while (auto* socket = server_.nextPendingConnection()) {
                ++connections_;
                socket->deleteLater();
            }
        });
        return server_.serverPort();
    }
    Q_INVOKABLE int connections() const { return connections_; }

    Q_INVOKABLE QString readFile(const QString& path) const {
        QFile file(path);
        // A file that cannot be opened gives an empty string, the same as an empty file.
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll());
    }
    // A file of invalid UTF-8.
    Q_INVOKABLE QString invalidNotices() const {
        const auto path = scratch_.path() / "latin1.txt";
        // The bytes fc and e9 are Latin-1 letters: fc never occurs in UTF-8, and e9 would need
        // continuation bytes after it. The temporary stream closes at the end of the statement, so
        // the file is complete before its path is returned.
        std::ofstream(path, std::ios::binary) << "Lizenz f\xfcr caf\xe9\n";
        return QString::fromStdString(path.string());
    }

private:
    // Declared first and so destroyed last: the view models below use its store, executor and
    // clock.
    GuiRig gui_;
    std::unique_ptr<RoutesViewModel> routes_;
    std::unique_ptr<UsageViewModel> usage_;
    std::unique_ptr<AboutViewModel> about_;
    QTcpServer server_;
    int connections_ = 0;
    testsupport::TemporaryDirectory scratch_{"tv-tabs-gui"};
};

// Qt Quick Test finds these slots by name, so renaming one would silently disable it.
class Setup final : public QObject {
    Q_OBJECT
public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine* engine) {
        GuardStyle::registerForQml();
        rig_ = std::make_unique<TabsRig>();
        // The context property does not take ownership; rig_ has to stay alive while the pages use
        // it. It is set here, before the test file loads, so that `tabs` resolves in its first
        // bindings.
        engine->rootContext()->setContextProperty(QStringLiteral("tabs"), rig_.get());
    }
    // The Setup object outlives the application object that Quick Test creates, so the rig is
    // released here, while Qt is still running.
    void cleanupTestCase() { rig_.reset(); }

private:
    std::unique_ptr<TabsRig> rig_;
};

}  // namespace tovek::guitest

// Supplies main(). The moc include after it is needed because the Q_OBJECT classes are defined in
// a source file, not in a header.
QUICK_TEST_MAIN_WITH_SETUP(tabs, tovek::guitest::Setup)

#include "TabsViewTestMain.moc"
