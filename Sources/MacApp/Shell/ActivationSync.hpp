#pragma once

// The scene's activation on Qt: whenever the application becomes active again (QGuiApplication's state changes to
// ApplicationActive: a window of it took the focus), the store's syncIfDue() runs on the main executor, which
// syncs only when the last load is older than the refresh period. The state the application already has when this
// is made starts nothing.
//
//     ActivationSync activation(store, runtime.mainExecutor());   // on the GUI thread, after the QGuiApplication

#include <memory>

#include <QtCore/QObject>

#include "MacApp/Store/GuardStore.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class ActivationSync final : public QObject {
    Q_OBJECT
public:
    ActivationSync(std::weak_ptr<GuardStore> store, rt::any_io_executor main, QObject* parent = nullptr);

private:
    void stateChanged(Qt::ApplicationState state);

    std::weak_ptr<GuardStore> store_;
    rt::any_io_executor main_;
};

}  // namespace tovek
