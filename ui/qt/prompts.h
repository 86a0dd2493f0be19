// The message box and the question of the system, as Qt message boxes.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include "registration/user_prompts.h"

namespace vantoro {

// The caption of every message box: the running executable's file name without extension.
QString ApplicationName();

class QtPrompts final : public UserPrompts {
  public:
    // `owner` owns the application's message boxes; the question never has one.
    explicit QtPrompts(QWidget* owner) : owner_(owner) {}

    void ShowMessage(std::u16string_view text) override;
    bool AskOkCancel(std::u16string_view text, std::u16string_view caption) override;

  private:
    QPointer<QWidget> owner_;
};

}  // namespace vantoro
