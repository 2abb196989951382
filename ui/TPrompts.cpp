/*
 * Routes message boxes, file dialogs and the beep through a table of replaceable functions.
 * MsgBox, AskOpenFile, AskSaveFile and Beep look the table up through Prompts() on each call, so a
 * replaced member takes effect at the next call. RealPrompts fills the table with modal Qt
 * dialogs, both file entries sharing RunFileDialog. A replacement must be callable, since calling
 * an empty std::function throws.
 */
#include "ui/TPrompts.h"

#include <QApplication>
#include <QFileDialog>

namespace {

QString RunFileDialog(QWidget* parent, QFileDialog::AcceptMode mode, const QString& caption, const QString& startPath,
                      const QString& filter, const QString& defaultSuffix, bool confirmOverwrite = true) {
  QFileDialog dlg(parent, caption);
  dlg.setAcceptMode(mode);
  // The option is the negative of the parameter: confirmOverwrite true keeps Qt's question before
  // an existing file is chosen for saving.
  dlg.setOption(QFileDialog::DontConfirmOverwrite, !confirmOverwrite);
  // ExistingFile accepts only a file that is there; saving needs AnyFile so that a new name can be
  // typed.
  dlg.setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  // A filter shows its name alone, so one named like the patterns it stands for (the document
  // dialogs' "全てのファイル(*.*)", matching every file here with "*") reads as written.
  dlg.setOption(QFileDialog::HideNameFilterDetails, true);
  // "Text (*.txt);;All (*)" becomes two filters. An empty string would split into one empty
  // filter, so the dialog's default is left alone.
  if (!filter.isEmpty()) dlg.setNameFilters(filter.split(";;"));
  if (!defaultSuffix.isEmpty()) dlg.setDefaultSuffix(defaultSuffix);
  if (!startPath.isEmpty()) dlg.selectFile(startPath);
  // value(0) gives an empty string if the list is empty, so callers test only for an empty result.
  return dlg.exec() == QDialog::Accepted ? dlg.selectedFiles().value(0) : QString();
}

TPrompts RealPrompts() {
  TPrompts p;
  p.fMessage = [](QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                  QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton) {
    QMessageBox box(icon, title, text, buttons, parent);
    // NoButton leaves the choice of default button to QMessageBox.
    if (defaultButton != QMessageBox::NoButton) box.setDefaultButton(defaultButton);
    return static_cast<QMessageBox::StandardButton>(box.exec());
  };
  p.fOpenFile = [](QWidget* parent, const QString& caption, const QString& startPath, const QString& filter,
                   const QString& defaultSuffix) {
    return RunFileDialog(parent, QFileDialog::AcceptOpen, caption, startPath, filter, defaultSuffix);
  };
  p.fSaveFile = [](QWidget* parent, const QString& caption, const QString& startPath, const QString& filter,
                   const QString& defaultSuffix, bool confirmOverwrite) {
    return RunFileDialog(parent, QFileDialog::AcceptSave, caption, startPath, filter, defaultSuffix, confirmOverwrite);
  };
  p.fBeep = [] { QApplication::beep(); };
  return p;
}

}  // namespace

TPrompts& Prompts() {
  // Built on the first call and kept until the process ends; ResetPrompts assigns into this same
  // object, so references to it stay valid.
  static TPrompts prompts = RealPrompts();
  return prompts;
}

void ResetPrompts() { Prompts() = RealPrompts(); }

QMessageBox::StandardButton MsgBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                                   QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton) {
  return Prompts().fMessage(parent, icon, title, text, buttons, defaultButton);
}

QString AskOpenFile(QWidget* parent, const QString& caption, const QString& startPath, const QString& filter,
                    const QString& defaultSuffix) {
  return Prompts().fOpenFile(parent, caption, startPath, filter, defaultSuffix);
}

QString AskSaveFile(QWidget* parent, const QString& caption, const QString& startPath, const QString& filter,
                    const QString& defaultSuffix, bool confirmOverwrite) {
  return Prompts().fSaveFile(parent, caption, startPath, filter, defaultSuffix, confirmOverwrite);
}

void Beep() { Prompts().fBeep(); }
