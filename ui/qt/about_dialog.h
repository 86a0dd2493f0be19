// The About box: the icon, the name and version, a copyright line and "確定".
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>

namespace vantoro {

class CAboutDlg : public QDialog {
    Q_OBJECT

  public:
    explicit CAboutDlg(QWidget* parent = nullptr);

    // Escape and the close box end the box with 2, "確定" with 1.
    void reject() override;

  private:
    QLabel m_icon;
    QLabel m_version;
    QLabel m_copyright;
    QPushButton m_ok;
};

}  // namespace vantoro
