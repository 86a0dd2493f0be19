// A key held down keeps repeating into whatever window has the keyboard. A window takes a
// key's repeats (and its release) only when it saw that key go down itself; a key pressed
// during a run, or before a message box appeared, acts on nothing until it is pressed again.
#pragma once

#include <QEvent>
#include <QKeyEvent>
#include <QObject>
#include <QWidget>
#include <map>
#include <set>

namespace vantoro {

class HeldKeys {
  public:
    // Forgets every key: from here on, only presses seen from their start count.
    void Reset();
    // Whether a key event (press, shortcut override or release) belongs to a press this
    // window did not see begin. `taking`: whether the window takes input now; a press it
    // does not take is not noted as seen.
    bool Drop(const QKeyEvent& key, bool taking);

  private:
    std::set<int> down_;
    // The X server repeats a key as a release and a press with one timestamp, and the
    // toolkit does not always mark that press as a repeat.
    std::map<int, quint64> releasedAt_;
};

// HeldKeys for one top-level window and its controls, for as long as this object lives.
class HeldKeyGuard final : public QObject {
  public:
    explicit HeldKeyGuard(QWidget& window);
    ~HeldKeyGuard() override;
    HeldKeyGuard(const HeldKeyGuard&) = delete;
    HeldKeyGuard& operator=(const HeldKeyGuard&) = delete;

    HeldKeys& Keys() { return keys_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget& window_;
    HeldKeys keys_;
};

// Whether `watched` is `window`, one of its controls or its window-system window.
bool BelongsTo(const QObject* watched, const QWidget* window);
bool IsKeyEvent(QEvent::Type type);

}  // namespace vantoro
