/*
 * Shows a login form whose OK button is unlocked by a connection test. Prepare has to run before
 * the dialog is shown, because the test asks the address in the url label and FormShow reads
 * FScopeFixed. Showing the dialog queues CheckStatus, which sends the request from a helper thread
 * and then sets the light, its tooltip and the button. User name, password and scope are read
 * straight from the widgets; the dialog keeps no copy of them.
 */
#include "sync_ui/kivologindialogbox.h"
#include "widgets/screenfit.h"

#include "sync/kivosynccommand.h"
#include "widgets/backgroundcall.h"
#include "widgets/fillbackground.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>

namespace kivo {

namespace {
const QColor ProbeGreen(0, 128, 0);
const QColor ProbeRed(255, 0, 0);

// The parent owns the label, so the pointer need not be kept.
QLabel *Caption(const QString &text, QWidget *parent, int x, int y)
{
    auto *l = new QLabel(text, parent);
    l->setGeometry(x, y, 120, 21);
    return l;
}
} // namespace

Tkivologinbox::Tkivologinbox(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("kivologinbox"));
    setWindowTitle(QStringLiteral("Login"));
    QWidget *body = ScrollableBody(this, QSize(316, 190));

    Caption(QStringLiteral("IP"), body, 16, 14);
    url = new QLabel(body);
    url->setObjectName(QStringLiteral("url"));
    url->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    url->setGeometry(40, 14, 236, 21);
    QPalette grey = url->palette();
    grey.setColor(QPalette::WindowText, Qt::gray);
    url->setPalette(grey);
    networkstatus = new QFrame(body);
    networkstatus->setObjectName(QStringLiteral("networkstatus"));
    networkstatus->setGeometry(284, 17, 16, 16);
    networkstatus->setFrameShape(QFrame::Box);
    // Red until the probe has answered, in step with the disabled OK button.
    FillBackground(networkstatus, ProbeRed);

    Caption(QStringLiteral("Sync "), body, 16, 48);
    syncscope = new QComboBox(body);
    syncscope->setObjectName(QStringLiteral("syncscope"));
    // The order has to match ScopeMyAudits (0) and ScopeAllAudits (1), because Scope returns the
    // bare index.
    syncscope->addItems({QStringLiteral("My Audits"), QStringLiteral("All Audits")});
    syncscope->setGeometry(144, 48, 163, 23);

    Caption(QStringLiteral("Username"), body, 16, 82);
    username = new QLineEdit(body);
    username->setObjectName(QStringLiteral("username"));
    username->setGeometry(144, 82, 163, 23);

    Caption(QStringLiteral("Password"), body, 16, 114);
    password = new QLineEdit(body);
    password->setObjectName(QStringLiteral("password"));
    password->setEchoMode(QLineEdit::Password);
    // The style sheet takes the character's Unicode number; 42 is "*".
    password->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
    password->setGeometry(144, 114, 163, 23);

    Button1 = new QPushButton(QStringLiteral("OK"), body);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(151, 155, 75, 25);
    // CheckStatus enables it. As the default button it takes Enter from the input fields, and
    // while it is disabled Enter there does nothing.
    Button1->setEnabled(false);
    Button1->setDefault(true);
    Button2 = new QPushButton(QStringLiteral("Cancel"), body);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setGeometry(232, 155, 75, 25);
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);

    // Creation order would put syncscope first; this chain starts at username, which FormShow
    // focuses, and leaves the scope for last.
    setTabOrder(username, password);
    setTabOrder(password, Button1);
    setTabOrder(Button1, Button2);
    setTabOrder(Button2, syncscope);
}

void Tkivologinbox::Prepare(const QString &urlText, const QString &userName, const QString &passwordText, bool scopeFixed)
{
    url->setText(urlText);
    username->setText(userName);
    password->setText(passwordText);
    FScopeFixed = scopeFixed;
    syncscope->setEnabled(!scopeFixed);
    // Without a fixed scope the choice is left alone here, since FormShow sets it to All Audits on
    // each show anyway.
    if (scopeFixed)
        syncscope->setCurrentIndex(ScopeMyAudits);
}

QString Tkivologinbox::UserNameText() const { return username->text(); }
QString Tkivologinbox::PasswordText() const { return password->text(); }
int Tkivologinbox::Scope() const { return syncscope->currentIndex(); }

void Tkivologinbox::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Spontaneous events come from the window system, for example when a minimised window is
    // restored. Acting on them would reset the user's scope and probe again.
    if (!event->spontaneous())
        FormShow();
}

// The zero timer fires once control is back in the event loop. Passing this as its context drops
// the call if the dialog is destroyed first.
void Tkivologinbox::FormShow()
{
    if (!FScopeFixed)
        syncscope->setCurrentIndex(ScopeAllAudits);
    username->setFocus();
    // Probe once the dialog is on screen, so the user sees it while waiting.
    QTimer::singleShot(0, this, &Tkivologinbox::CheckStatus);
}

void Tkivologinbox::CheckStatus()
{
    const bool connected = CheckTalvenorConnection();
    // Says that a probe has finished, not that it succeeded. It is not reset when the dialog is
    // shown again.
    FProbeDone = true;
    if (connected) {
        FillBackground(networkstatus, ProbeGreen);
        networkstatus->setToolTip(QStringLiteral("Connected to Talvenor Appliance"));
        Button1->setEnabled(true);
    } else {
        FillBackground(networkstatus, ProbeRed);
        networkstatus->setToolTip(QStringLiteral(
            "Unable to connected to Talvenor Appliance.  Please confirm your connected to a network"));
        // CheckStatus is public and can run again, so a failure has to take back an earlier
        // success.
        Button1->setEnabled(false);
    }
}

bool Tkivologinbox::CheckTalvenorConnection()
{
    // Read here, on the UI thread, because the helper thread must not touch widgets.
    const QString base = url->text();
    bool ok = false;
    try {
        // Capturing locals by reference works because the call returns only after the work has
        // ended. An exception from the request surfaces here and counts as no connection.
        RunKeepingWindowsAlive([&] { ok = TSyncCommand::CheckTalvenorConnection(base); });
    } catch (...) {
        ok = false;
    }
    return ok;
}

} // namespace kivo
