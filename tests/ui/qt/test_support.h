// Helpers for driving real Qt dialogs in tests: waiting for a window to appear,
// finding controls, and what a person sees of a message box.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

namespace vantoro::testing_qt {

inline const QString kScreenshotDir = QStringLiteral(VANTORO_SCREENSHOT_DIR);

inline void SaveScreenshot(QWidget& widget, const char* name) {
    QDir().mkpath(kScreenshotDir);
    const QString path = kScreenshotDir + QLatin1Char('/') + QLatin1String(name);
    EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
}

// Every pending wait hangs on this object. Replacing it at the end of each test cancels the
// waits still pending, so a failed test's handler never runs into the next test.
inline std::unique_ptr<QObject>& WaitContext() {
    static std::unique_ptr<QObject> context = std::make_unique<QObject>();
    return context;
}

inline void CancelPendingWaits() {
    WaitContext() = std::make_unique<QObject>();
}

class CancelWaitsAtTestEnd final : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override { CancelPendingWaits(); }
};

// The test programs' main: a QApplication, and pending waits cancelled after each test.
inline int RunQtTests(int argc, char** argv) {
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    // GoogleTest takes ownership of the listener.
    testing::UnitTest::GetInstance()->listeners().Append(
        std::make_unique<CancelWaitsAtTestEnd>().release());
    return RUN_ALL_TESTS();
}

// Runs `handle` from the event loop on the first visible window that `find` yields;
// gives up (closing whatever is modal, so no test hangs) after about ten seconds.
inline void WhenShown(std::function<QWidget*()> find, std::function<void(QWidget*)> handle,
                      int triesLeft = 1000) {
    QTimer::singleShot(10, WaitContext().get(), [find, handle, triesLeft] {
        if (QWidget* widget = find(); widget != nullptr && widget->isVisible()) {
            handle(widget);
            return;
        }
        if (triesLeft > 0) {
            WhenShown(find, handle, triesLeft - 1);
            return;
        }
        ADD_FAILURE() << "the expected window never appeared";
        if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
}

template <class W>
void WhenModal(std::function<void(W*)> handle) {
    WhenShown(
        [] { return static_cast<QWidget*>(qobject_cast<W*>(QApplication::activeModalWidget())); },
        [handle](QWidget* w) { handle(static_cast<W*>(w)); });
}

// Presses `key` in `box`, and again every 20 ms while the box stays open (at most about
// two seconds): a box a run opens drops keys until the input held from before it appeared
// has been delivered, and a test's first press may come before that.
inline void PressUntilAnswered(QWidget* box, Qt::Key key, int triesLeft = 100) {
    QTest::keyClick(box, key);
    if (!box->isVisible()) return;
    if (triesLeft == 0) {
        ADD_FAILURE() << "the box took no key";
        box->close();
        return;
    }
    QTimer::singleShot(20, box, [box, key, triesLeft] {
        if (box->isVisible()) PressUntilAnswered(box, key, triesLeft - 1);
    });
}

template <class W>
W* Child(QWidget& parent, const char* name) {
    W* child = parent.findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
}

// What a person sees of one message box.
struct SeenBox {
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QWidget* parent = nullptr;
    bool ownerVisible = false;
};

inline SeenBox See(QMessageBox* box) {
    return {
        box->windowTitle(),  box->text(),
        box->icon(),         box->standardButtons(),
        box->parentWidget(), box->parentWidget() != nullptr && box->parentWidget()->isVisible()};
}

}  // namespace vantoro::testing_qt
