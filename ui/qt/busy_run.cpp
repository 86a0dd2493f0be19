#include "ui/qt/busy_run.h"

#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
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
        // Text dropped onto a field is input too.
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
        // The close box too: the run owns the dialog until it ends.
        case QEvent::Close:
            return true;
        default:
            return false;
    }
}

}  // namespace

BusyRun::BusyRun(QWidget& window, HeldKeys* windowKeys) : window_(window), windowKeys_(windowKeys) {
    QCoreApplication::instance()->installEventFilter(this);
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}

BusyRun::~BusyRun() {
    // Input that came in since the last step is delivered now, while the filter drops it.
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
    // Input is taken from the window system as it comes and dropped by the filter, not
    // excluded: the xcb platform would hold excluded keys back and hand them out later, to
    // whatever window has the keyboard then (the dialog after the run, or a message box).
    inStep_ = true;
    while (!done.load()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    inStep_ = false;
    worker.join();
}

bool BusyRun::IsOurs(QObject* watched) const {
    return BelongsTo(watched, &window_);
}

void BusyRun::BoxShown(QWidget& box) {
    box_ = &box;
    boxReady_ = false;
    boxKeys_.Reset();
    // Once the box's own loop runs, whatever the window system still holds from before it
    // was shown (keys typed during a step) is delivered here and dropped; only then does
    // the box take input.
    QMetaObject::invokeMethod(
        this,
        [this] {
            QCoreApplication::processEvents();
            boxReady_ = true;
        },
        Qt::QueuedConnection);
}

bool BusyRun::DropForTheBox(QEvent* event) {
    const bool heldKey =
        IsKeyEvent(event->type()) && boxKeys_.Drop(*static_cast<QKeyEvent*>(event), boxReady_);
    if (!boxReady_) return IsInput(event->type());
    return heldKey;
}

bool BusyRun::eventFilter(QObject* watched, QEvent* event) {
    // During a step no window takes input; between steps, not the dialog.
    if (IsInput(event->type()) && (inStep_ || IsOurs(watched))) {
        if (windowKeys_ != nullptr && IsKeyEvent(event->type()) && IsOurs(watched)) {
            windowKeys_->Drop(*static_cast<QKeyEvent*>(event), false);
        }
        event->ignore();
        return true;
    }
    if (event->type() == QEvent::Show && watched != &window_ &&
        qobject_cast<QDialog*>(watched) != nullptr) {
        BoxShown(*static_cast<QWidget*>(watched));
    } else if (BelongsTo(watched, box_) && DropForTheBox(event)) {
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace vantoro
