// What a window does while a power command runs: it keeps painting and answering the
// window manager, shows the wait cursor, and takes no input.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "ui/qt/held_keys.h"

namespace vantoro {

class BusyRun final : public QObject {
  public:
    // From here on, input to `window` and its controls is discarded, not queued. The keys
    // it drops are noted in `windowKeys` when given, so that a key held through the run
    // does not act once the window takes input again.
    explicit BusyRun(QWidget& window, HeldKeys* windowKeys = nullptr);
    // Input that arrived during the run is delivered to the filter and dropped before the
    // window takes input again.
    ~BusyRun() override;
    BusyRun(const BusyRun&) = delete;
    BusyRun& operator=(const BusyRun&) = delete;

    // Runs `step` on a worker thread while this thread processes events, dropping every
    // kind of input to any window; returns when the step has ended.
    void Step(const std::function<void()>& step);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool IsOurs(QObject* watched) const;
    // A dialog the run opens (a message box, the question) takes only what a person did
    // after seeing it: see BusyRun::eventFilter.
    void BoxShown(QWidget& box);
    bool DropForTheBox(QEvent* event);

    QWidget& window_;
    HeldKeys* windowKeys_;
    bool inStep_ = false;
    QPointer<QWidget> box_;
    bool boxReady_ = false;
    HeldKeys boxKeys_;
};

}  // namespace vantoro
