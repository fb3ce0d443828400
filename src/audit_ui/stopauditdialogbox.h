#pragma once
#include <QDialog>

class QLabel;

namespace kivo {

// The OK/Cancel confirmation of the audit window's Stop and Cancel.
class TStopAuditDialog : public QDialog {
    Q_OBJECT
public:
    explicit TStopAuditDialog(QWidget *parent = nullptr);
    void SetQuestion(const QString &caption, const QString &text);

private:
    QLabel *Label1;
};

} // namespace kivo
