// What a window does while a power command runs: it keeps painting and answering the
// window manager, shows the wait cursor, and takes no input.
#pragma once

#include <QObject>
#include <QWidget>
#include <functional>

namespace vantoro {

class BusyRun final : public QObject {
  public:
    // From here on, input to `window` and its controls is discarded, not queued.
    explicit BusyRun(QWidget& window);
    // Input that arrived during the run is delivered to the filter and dropped before the
    // window takes input again.
    ~BusyRun() override;
    BusyRun(const BusyRun&) = delete;
    BusyRun& operator=(const BusyRun&) = delete;

    // Runs `step` on a worker thread while this thread processes everything but user
    // input; returns when the step has ended.
    void Step(const std::function<void()>& step);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool IsOurs(QObject* watched) const;
    QWidget& window_;
};

}  // namespace vantoro
