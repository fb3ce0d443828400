#pragma once
#include "support/kivotest.h"

#include <QAbstractButton>
#include <QApplication>
#include <QStringList>
#include <QTest>
#include <QUrl>
#include <QWidget>

namespace kivo::test {

// Base for window tests: the TKivoTest folder, clock and prompter, plus helpers to
// reach controls by their object names and work them as an auditor would.
class TGuiTest : public TKivoTest {
protected:
    // The named control under root; fails the test when it is missing.
    template <class T = QWidget>
    static T *Find(QObject *root, const QString &name)
    {
        T *w = root->findChild<T *>(name);
        EXPECT_NE(w, nullptr) << "no control named " << name.toStdString();
        return w;
    }
    // Clicks the named control in its middle (buttons, labels, images alike).
    static void Click(QObject *root, const QString &name)
    {
        QWidget *w = Find(root, name);
        if (!w)
            return;
        if (auto *b = qobject_cast<QAbstractButton *>(w))
            b->click();
        else
            QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
        QApplication::processEvents();
    }
    // The rows of the named list view under root, each as its cells joined with "|".
    static QStringList Rows(QObject *root, const QString &listName);
    // Runs action once the next modal dialog is open (call before the action that opens it).
    static void WhenModalOpens(std::function<void(QWidget *)> action, int timeoutMs = 5000);
};

// Records the addresses the program asks the desktop to open; install it with
// QDesktopServices::setUrlHandler(scheme, &recorder, "Open").
class TUrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> Opened;
public slots:
    void Open(const QUrl &url) { Opened << url; }
};

} // namespace kivo::test
