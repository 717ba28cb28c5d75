#include "MacApp/Shell/GuardStyle.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QPalette>
#include <QtQml/QQmlEngine>

namespace tovek {

GuardStyle::GuardStyle(QObject* parent) : QObject(parent) {
    if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
}

void GuardStyle::registerForQml() {
    qmlRegisterSingletonType<GuardStyle>("Tovek.Style", 1, 0, "GuardStyle",
                                         [](QQmlEngine*, QJSEngine*) -> QObject* { return new GuardStyle; });
}

bool GuardStyle::darkAppearance() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

QFont GuardStyle::font(TextStyle style) {
    QFont font(QString::fromLatin1(fontFamily));
    switch (style) {
        case TextStyle::title2:
            font.setPointSizeF(17);
            break;
        case TextStyle::headline:
            font.setPointSizeF(13);
            font.setWeight(QFont::DemiBold);
            break;
        case TextStyle::subheadline:
            font.setPointSizeF(11);
            break;
        case TextStyle::footnote:
            font.setPointSizeF(10);
            break;
    }
    return font;
}

bool GuardStyle::eventFilter(QObject* watched, QEvent* event) {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) {
        Q_EMIT appearanceChanged();
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace tovek
