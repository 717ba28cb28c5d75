#pragma once

// The application's scroll-bar appearance: every Qt Quick Controls scroll bar below an item shows only while it is
// needed and in use, as an overlay that hides by itself. The delegate's scroll pass applies it to every window, so
// views made later (pages, dialogs) get it too.

class QQuickItem;

namespace tovek::GuardScrollAppearance {

void apply(QQuickItem* root);

}  // namespace tovek::GuardScrollAppearance
