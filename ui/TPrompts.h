#pragma once
// Message boxes, file dialogs and the beep of the gateway's windows go through one replaceable
// seam, so window tests answer them instead of blocking on a modal box.
#include <QMessageBox>
#include <QString>
#include <functional>

class QWidget;

struct TPrompts {
  // Shows a message box and returns the button pressed (Escape or the close box: the button
  // QMessageBox reports for them).
  std::function<QMessageBox::StandardButton(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                            const QString& text, QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton defaultButton)>
      fMessage;
  // A file to open or to save; "" when cancelled. filter: name filters separated by ";;".
  std::function<QString(QWidget* parent, const QString& caption, const QString& startPath, const QString& filter,
                        const QString& defaultSuffix)>
      fOpenFile;
  // confirmOverwrite false: the file is updated rather than replaced, so choosing an existing one
  // asks nothing.
  std::function<QString(QWidget* parent, const QString& caption, const QString& startPath, const QString& filter,
                        const QString& defaultSuffix, bool confirmOverwrite)>
      fSaveFile;
  std::function<void()> fBeep;
};

// The process's seam, holding the real dialogs until a test replaces its members.
TPrompts& Prompts();
// Puts the real dialogs back.
void ResetPrompts();

// Shortcuts through the seam.
QMessageBox::StandardButton MsgBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                                   QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                   QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
QString AskOpenFile(QWidget* parent, const QString& caption, const QString& startPath, const QString& filter,
                    const QString& defaultSuffix = {});
QString AskSaveFile(QWidget* parent, const QString& caption, const QString& startPath, const QString& filter,
                    const QString& defaultSuffix = {}, bool confirmOverwrite = true);
void Beep();
