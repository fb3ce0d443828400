#pragma once
#include <QDialog>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kivo {

// Asks for the appliance credentials and the sync scope. On show it probes the
// appliance once; OK stays disabled until the probe got a 200 answer.
class Tkivologinbox : public QDialog {
    Q_OBJECT
public:
    static constexpr int ScopeMyAudits = 0;
    static constexpr int ScopeAllAudits = 1;

    explicit Tkivologinbox(QWidget *parent = nullptr);

    // Fills the dialog before it is shown; scopeFixed limits the run to the
    // signed-in auditor's own audits.
    void Prepare(const QString &url, const QString &userName, const QString &password, bool scopeFixed);
    QString UserNameText() const;
    QString PasswordText() const;
    int Scope() const;
    bool ProbeDone() const { return FProbeDone; }

    void CheckStatus();
    // GET url + "/login.htm" without credentials; true exactly for a whole answer
    // with status 200.
    bool CheckTalvenorConnection();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void FormShow();

    QLabel *url;
    QFrame *networkstatus;
    QComboBox *syncscope;
    QLineEdit *username;
    QLineEdit *password;
    QPushButton *Button1;
    QPushButton *Button2;
    bool FScopeFixed = false;
    bool FProbeDone = false;
};

} // namespace kivo
