/*
 * Lets the user edit a note as free text and add ready-made notes to it. The opener passes the
 * predefined lines to LoadPredefinedNotes and the current text to SetMessage, runs the dialog and
 * reads Message after OK. Picking an entry only appends to the text box, so the box alone holds
 * the result.
 */
#include "audit_ui/predefinednotesdialog.h"
#include "widgets/screenfit.h"

#include "platform/inifile.h"

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

namespace kivo {

Tpredefinednotesdialogbox::Tpredefinednotesdialogbox(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("predefinednotesdialogbox"));
    setWindowTitle(QStringLiteral("Notes"));
    QWidget *body = ScrollableBody(this, QSize(549, 318));
    setModal(true);

    FPredefinedLabel = new QLabel(QStringLiteral("Predefined Message"), body);
    FPredefinedLabel->move(14, 16);
    FPredefinedLabel->adjustSize();
    cannedmessage = new QComboBox(body);
    cannedmessage->setObjectName(QStringLiteral("cannedmessage"));
    cannedmessage->setEditable(false);
    cannedmessage->setGeometry(150, 12, 384, 25);
    auditmessage = new QPlainTextEdit(body);
    auditmessage->setObjectName(QStringLiteral("auditmessage"));
    auditmessage->setGeometry(14, 48, 520, 194);

    auto *ok = new QPushButton(QStringLiteral("OK"), body);
    ok->setObjectName(QStringLiteral("okbutton"));
    ok->setGeometry(370, 268, 75, 30);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), body);
    cancel->setObjectName(QStringLiteral("cancelbutton"));
    cancel->setGeometry(459, 268, 75, 30);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // activated fires for a pick by the user, even of the entry already selected, and not for
    // changes made by code. So filling the list appends nothing, and the same note can be added
    // twice in a row.
    connect(cannedmessage, &QComboBox::activated, this, &Tpredefinednotesdialogbox::cannedmessageChange);
    // Starts with an empty, disabled list, which stays so if no notes are ever loaded.
    LoadPredefinedNotes({});
}

void Tpredefinednotesdialogbox::LoadPredefinedNotes(const QStringList &lines)
{
    // Clearing first lets a later call replace the earlier notes.
    cannedmessage->clear();
    if (!lines.isEmpty()) {
        cannedmessage->addItem(QStringLiteral("Select a Predefined Note ..."), 0);
        for (const QString &line : lines)
            cannedmessage->addItem(LineValue(line), LineName(line).toInt());
    }
    // Selects the prompt; an empty list stays at -1.
    cannedmessage->setCurrentIndex(0);
    // The prompt is one entry, so a single note makes the count 2 and enables the list.
    const bool enabled = cannedmessage->count() > 1;
    cannedmessage->setEnabled(enabled);
    FPredefinedLabel->setEnabled(enabled);
}

void Tpredefinednotesdialogbox::SetMessage(const QString &text) { auditmessage->setPlainText(text); }

QString Tpredefinednotesdialogbox::Message() const { return auditmessage->toPlainText(); }

void Tpredefinednotesdialogbox::cannedmessageChange(int index)
{
    // Index 0 is the prompt, which must not end up in the note.
    if (index <= 0)
        return;
    // Each pick adds its note as a new last line.
    auditmessage->appendPlainText(cannedmessage->itemText(index));
}

} // namespace kivo
