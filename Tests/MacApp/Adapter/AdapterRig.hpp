#pragma once

// The store's Qt adapter headless: the real store over the store rig (manual clock, scripted control API and core
// client, the vault in a scratch folder), its main executor run by settle() on the test's thread, and the adapter
// read and called as QML does: properties and their NOTIFY signals by name through the meta-object, invokables
// through QMetaObject::invokeMethod.

#include <gtest/gtest.h>

#include <QtCore/QMetaProperty>
#include <QtTest/QSignalSpy>

#include <memory>

#include "MacApp/Adapter/StoreAdapter.hpp"
#include "MacApp/Store/StoreRig.hpp"

namespace tovek::adaptertest {

struct AdapterRig {
    storetest::StoreRig rig;
    std::shared_ptr<GuardStore> store = rig.make();
    std::unique_ptr<StoreAdapter> adapter = std::make_unique<StoreAdapter>(store, rig.runtime.executor());
    GuardStoreInspector inspector{*store};

    ~AdapterRig() {
        rig.stopRunning();
        adapter.reset();
    }

    // The family QML reaches as `store.<name>`.
    QObject* family(const char* name) const { return adapter->property(name).value<QObject*>(); }
    static QMetaProperty metaProperty(const QObject* object, const char* name) {
        const int index = object->metaObject()->indexOfProperty(name);
        EXPECT_GE(index, 0) << "no property " << name;
        return object->metaObject()->property(index);
    }
    // A spy on the NOTIFY signal of `property`, as a binding listens to it.
    static std::unique_ptr<QSignalSpy> spy(const QObject* object, const char* property) {
        const QMetaProperty meta = metaProperty(object, property);
        EXPECT_TRUE(meta.hasNotifySignal()) << property << " notifies nothing";
        return std::make_unique<QSignalSpy>(object, meta.notifySignal());
    }
    // A spy on a signal by its signature, e.g. "loginFinished(bool)".
    static std::unique_ptr<QSignalSpy> spySignal(const QObject* object, const char* signature) {
        const int index = object->metaObject()->indexOfSignal(signature);
        EXPECT_GE(index, 0) << "no signal " << signature;
        return std::make_unique<QSignalSpy>(object, object->metaObject()->method(index));
    }
    // Calls an invokable as QML does, then runs what it started.
    template <class... Args>
    void invoke(QObject* object, const char* method, Args... args) {
        const bool called = QMetaObject::invokeMethod(object, method, Qt::DirectConnection, args...);
        EXPECT_TRUE(called) << "no invokable " << method;
        rig.settle();
    }
    // The body of an envelope whose "data" is `data`.
    void answerCall(const std::string& data) {
        rig.api->calls.back().reply(data);
        rig.settle();
    }
};

}  // namespace tovek::adaptertest
