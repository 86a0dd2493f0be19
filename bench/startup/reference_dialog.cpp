// The floor a Qt 6 Widgets program starts at: one dialog with a label, a line edit and a
// button, built -O2, nothing else loaded.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QDialog dialog;
    QVBoxLayout layout(&dialog);
    QLabel label(QStringLiteral("Server"));
    QLineEdit edit;
    QPushButton button(QStringLiteral("OK"));
    layout.addWidget(&label);
    layout.addWidget(&edit);
    layout.addWidget(&button);
    QObject::connect(&button, &QPushButton::clicked, &dialog, &QDialog::accept);
    return dialog.exec() == QDialog::Accepted ? 0 : 1;
}
