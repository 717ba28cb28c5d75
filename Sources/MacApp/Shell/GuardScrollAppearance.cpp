#include "MacApp/Shell/GuardScrollAppearance.hpp"

#include <QtQuick/QQuickItem>

namespace tovek::GuardScrollAppearance {

void apply(QQuickItem* root) {
    if (!root) return;
    // ScrollBar.AsNeeded (Qt::ScrollBarAsNeeded): shown while the content overflows, faded out when idle.
    constexpr int asNeeded = 0;
    if (root->inherits("QQuickScrollBar") && root->property("policy").toInt() != asNeeded) {
        root->setProperty("policy", asNeeded);
    }
    const auto children = root->childItems();
    for (QQuickItem* child : children)
        apply(child);
}

}  // namespace tovek::GuardScrollAppearance
