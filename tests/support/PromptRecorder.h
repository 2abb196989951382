#pragma once
// Answers the windows' message boxes and file dialogs from queues and records what was asked,
// so window tests never block on a modal box. Installed for the life of the object.
#include <QMessageBox>
#include <QString>
#include <deque>
#include <string>
#include <vector>

#include "ui/TPrompts.h"

namespace testsupport {

class PromptRecorder {
 public:
  struct Shown {
    QMessageBox::Icon icon;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
  };
  struct FileAsk {
    bool save;
    bool confirmOverwrite;
    QString caption;
    QString startPath;
    QString filter;
  };

  PromptRecorder() {
    auto& p = Prompts();
    p.fMessage = [this](QWidget*, QMessageBox::Icon icon, const QString& title, const QString& text,
                        QMessageBox::StandardButtons buttons, QMessageBox::StandardButton) {
      fShown.push_back({icon, title, text, buttons});
      if (fAnswers.empty()) return buttons.testFlag(QMessageBox::Ok) ? QMessageBox::Ok : QMessageBox::Cancel;
      auto a = fAnswers.front();
      fAnswers.pop_front();
      return a;
    };
    p.fOpenFile = [this](QWidget*, const QString& caption, const QString& start, const QString& filter,
                         const QString&) { return Take({false, false, caption, start, filter}); };
    p.fSaveFile = [this](QWidget*, const QString& caption, const QString& start, const QString& filter,
                         const QString&, bool confirmOverwrite) {
      return Take({true, confirmOverwrite, caption, start, filter});
    };
    p.fBeep = [this] { ++fBeeps; };
  }
  ~PromptRecorder() { ResetPrompts(); }
  PromptRecorder(const PromptRecorder&) = delete;
  PromptRecorder& operator=(const PromptRecorder&) = delete;

  // The next message box is answered with this button (unanswered boxes get Ok, else Cancel).
  void Answer(QMessageBox::StandardButton b) { fAnswers.push_back(b); }
  // The next file dialog returns this path ("" = cancelled; unanswered dialogs are cancelled).
  void File(const QString& path) { fFiles.push_back(path); }

  std::vector<Shown> fShown;
  std::vector<FileAsk> fFileAsks;
  int fBeeps = 0;

 private:
  QString Take(FileAsk ask) {
    fFileAsks.push_back(std::move(ask));
    if (fFiles.empty()) return QString();
    QString f = fFiles.front();
    fFiles.pop_front();
    return f;
  }

  std::deque<QMessageBox::StandardButton> fAnswers;
  std::deque<QString> fFiles;
};

}  // namespace testsupport
