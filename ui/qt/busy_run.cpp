#include "ui/qt/busy_run.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QWindow>
#include <atomic>
#include <system_error>
#include <thread>

namespace vantoro {
namespace {

bool IsInput(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::NonClientAreaMouseButtonPress:
        case QEvent::NonClientAreaMouseButtonRelease:
        case QEvent::NonClientAreaMouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::InputMethod:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
        case QEvent::TabletPress:
        case QEvent::TabletMove:
        case QEvent::TabletRelease:
        // The close box too: the run owns the dialog until it ends.
        case QEvent::Close:
            return true;
        default:
            return false;
    }
}

}  // namespace

BusyRun::BusyRun(QWidget& window) : window_(window) {
    QCoreApplication::instance()->installEventFilter(this);
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}

BusyRun::~BusyRun() {
    // Input held back by the exclusion is delivered now, while the filter still drops it.
    QCoreApplication::processEvents();
    QCoreApplication::instance()->removeEventFilter(this);
    QGuiApplication::restoreOverrideCursor();
}

void BusyRun::Step(const std::function<void()>& step) {
    std::atomic<bool> done{false};
    std::thread worker;
    try {
        worker = std::thread([&] {
            step();
            done.store(true);
            // Wakes the loop below, which may be waiting for the next event.
            QMetaObject::invokeMethod(
                this, [] {}, Qt::QueuedConnection);
        });
    } catch (const std::system_error&) {
        // No thread to be had: the step runs here, and the window waits with it.
        step();
        return;
    }
    while (!done.load()) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                        QEventLoop::WaitForMoreEvents);
    }
    worker.join();
}

bool BusyRun::IsOurs(QObject* watched) const {
    if (watched == &window_) return true;
    if (watched->isWidgetType()) return static_cast<QWidget*>(watched)->window() == &window_;
    if (watched->isWindowType()) return watched == window_.windowHandle();
    return false;
}

bool BusyRun::eventFilter(QObject* watched, QEvent* event) {
    if (IsInput(event->type()) && IsOurs(watched)) {
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace vantoro
