#pragma once
#include "platform/progress.h"

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace kivo {

// The sync progress window: one memo line per step of a run. It grows to show its
// Close button once a step reported an error, and then stays open after the run.
class Tsyncinprogressdialog : public QDialog, public TProgressSink {
    Q_OBJECT
public:
    static constexpr int NormalHeight = 160;
    static constexpr int ErrorHeight = 200;

    explicit Tsyncinprogressdialog(QWidget *parent = nullptr);

    // Appends a line, moves the bar, repaints and pauses so the line can be read.
    // Safe to call from a helper thread: the work is done on the UI thread.
    void UpdateProgress(const QString &text, int position, int total, bool error) override;
    // Waits so that an error text can be read; the windows keep repainting meanwhile.
    void Pause(int milliseconds) override;

    void Initialize();
    void SetExpandOnError(bool flag);
    bool ExpandOnError() const { return FExpandOnError; }
    QStringList Lines() const;
    // The pause after each line; tests set 0, which also skips the runs' Pause calls.
    void SetPauseMs(int ms) { FPauseMs = ms; }

public slots:
    void Button1Click();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void reject() override;

private:
    void FormShow();
    void ShowLine(const QString &text, int position, int total, bool error);
    static void Wait(int milliseconds);

    QLabel *FTitle;
    QPlainTextEdit *syncstate;
    QProgressBar *ProgressBar1;
    QPushButton *Button1;
    bool FExpandOnError = false;
    int FPauseMs = 500;
};

} // namespace kivo
