/*
 * Classifies events and tracks held keys. HeldKeys remembers which key codes the window saw
 * pressed while it was taking input, and the last release time of each code. Drop uses these to
 * reject repeats and releases of presses that started elsewhere. HeldKeyGuard applies this through
 * an application-wide filter to one window's key events while it lives.
 */
#include "ui/qt/held_keys.h"

#include <QCoreApplication>
#include <QWindow>

namespace vantoro {

bool BelongsTo(const QObject* watched, const QWidget* window) {
    // A null window, such as a box pointer that was cleared, matches nothing.
    if (window == nullptr) return false;
    if (watched == window) return true;
    if (watched->isWidgetType()) return static_cast<const QWidget*>(watched)->window() == window;
    if (watched->isWindowType()) return watched == window->windowHandle();
    return false;
}

bool IsKeyEvent(QEvent::Type type) {
    return type == QEvent::KeyPress || type == QEvent::KeyRelease ||
           type == QEvent::ShortcutOverride;
}

void HeldKeys::Reset() {
    down_.clear();
    releasedAt_.clear();
}

bool HeldKeys::Drop(const QKeyEvent& key, bool taking) {
    const int code = key.key();
    const quint64 at = key.timestamp();
    if (key.type() == QEvent::KeyRelease) {
        // A release without a timestamp is not noted, so it cannot mark the next press as a
        // repeat.
        if (at != 0) releasedAt_[code] = at;
        // A release never removes its code from down_; a code stays seen until Reset.
        return !down_.contains(code);
    }
    const auto released = releasedAt_.find(code);
    // A release and a press of one code both at timestamp 500 count as a repeat even when the
    // press is not marked auto-repeat.
    const bool repeat =
        key.isAutoRepeat() || (at != 0 && released != releasedAt_.end() && released->second == at);
    if (repeat) return !down_.contains(code);
    // A first press arriving while not taking, or a shortcut override, is kept but not noted, so
    // its later repeats are dropped.
    if (key.type() == QEvent::KeyPress && taking) down_.insert(code);
    return false;
}

HeldKeyGuard::HeldKeyGuard(QWidget& window) : window_(window) {
    QCoreApplication::instance()->installEventFilter(this);
}

HeldKeyGuard::~HeldKeyGuard() {
    QCoreApplication::instance()->removeEventFilter(this);
}

bool HeldKeyGuard::eventFilter(QObject* watched, QEvent* event) {
    // The guard always passes taking as true: every press its window sees counts as seen.
    if (IsKeyEvent(event->type()) && BelongsTo(watched, &window_) &&
        keys_.Drop(*static_cast<QKeyEvent*>(event), true)) {
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace vantoro
