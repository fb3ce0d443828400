/*
 * Asks an OK/Cancel question and reports the answer as the dialog result. The caller may replace
 * the default question with SetQuestion and call PreferCancel before running it, which moves Enter
 * from OK to Cancel.
 */
#include "audit_ui/stopauditdialogbox.h"
#include "widgets/screenfit.h"

#include <QLabel>
#include <QPushButton>

namespace kivo {

TStopAuditDialog::TStopAuditDialog(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("StopAuditDialog"));
    QWidget *body = ScrollableBody(this, QSize(320, 154));
    setModal(true);
    Label1 = new QLabel(body);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(16, 12, 288, 86);
    Label1->setAlignment(Qt::AlignCenter);
    Label1->setWordWrap(true);
    auto *ok = new QPushButton(QStringLiteral("OK"), body);
    ok->setObjectName(QStringLiteral("okbutton"));
    ok->setGeometry(68, 110, 85, 30);
    ok->setDefault(true);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), body);
    cancel->setObjectName(QStringLiteral("cancelbutton"));
    cancel->setGeometry(167, 110, 85, 30);
    FOk = ok;
    FCancel = cancel;
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    SetQuestion(QStringLiteral("Audit"), QStringLiteral("confirm audit close / save"));
}

void TStopAuditDialog::PreferCancel()
{
    // Clearing the default alone is not enough: an auto-default button becomes the default again
    // when it gets the focus.
    FOk->setDefault(false);
    FOk->setAutoDefault(false);
    FCancel->setDefault(true);
    // With the focus here, the space bar also presses Cancel.
    FCancel->setFocus();
}

void TStopAuditDialog::SetQuestion(const QString &caption, const QString &text)
{
    setWindowTitle(caption);
    Label1->setText(text);
}

} // namespace kivo
