#include "ui/qt/prompts.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

#include "ui/qt/controls.h"

namespace vantoro {

QString ApplicationName() {
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

void QtPrompts::ShowMessage(std::u16string_view text) {
    QMessageBox box(QMessageBox::Warning, ApplicationName(), FromU16(text), QMessageBox::Ok,
                    owner_.data());
    box.setObjectName(QStringLiteral("AppMessageBox"));
    // A server's answer is shown as sent: an error page's tags stay tags.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool QtPrompts::AskOkCancel(std::u16string_view text, std::u16string_view caption) {
    QMessageBox box(QMessageBox::NoIcon, FromU16(caption), FromU16(text),
                    QMessageBox::Ok | QMessageBox::Cancel, nullptr);
    box.setObjectName(QStringLiteral("OkCancelQuestion"));
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Cancel);
    // Closing the box counts as Cancel: only an explicit OK says yes.
    return box.exec() == QMessageBox::Ok;
}

}  // namespace vantoro
