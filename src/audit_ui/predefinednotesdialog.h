#pragma once
#include <QDialog>

class QComboBox;
class QLabel;
class QPlainTextEdit;

namespace kivo {

// Edits the note of one observation row; predefined notes from [Notes] can be
// appended with one pick.
class Tpredefinednotesdialogbox : public QDialog {
    Q_OBJECT
public:
    explicit Tpredefinednotesdialogbox(QWidget *parent = nullptr);

    // Fills the predefined list from [Notes] lines "id=text": a prompt entry and the
    // notes in file order; the list is enabled only when it holds a note.
    void LoadPredefinedNotes(const QStringList &lines);
    void SetMessage(const QString &text);
    QString Message() const;

private:
    void cannedmessageChange(int index);

    QLabel *FPredefinedLabel;
    QComboBox *cannedmessage;
    QPlainTextEdit *auditmessage;
};

} // namespace kivo
