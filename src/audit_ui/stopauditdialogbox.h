#pragma once
#include <QDialog>

class QLabel;
class QPushButton;

namespace kivo {

// The OK/Cancel confirmation of the audit window's Stop and Cancel.
class TStopAuditDialog : public QDialog {
    Q_OBJECT
public:
    explicit TStopAuditDialog(QWidget *parent = nullptr);
    void SetQuestion(const QString &caption, const QString &text);
    // For a question whose OK loses work: Enter and the focus keep it instead.
    void PreferCancel();

private:
    QLabel *Label1;
    QPushButton *FOk = nullptr;
    QPushButton *FCancel = nullptr;
};

} // namespace kivo
