/*
 * Keeps a most-recent-first path list in step with the user's settings and a menu. The settings
 * are the master copy: Refresh and AddFile both start from Load, replace fFiles with the result
 * and end in Rebuild, which turns fFiles into menu actions. Choosing an action emits OnOpenFile
 * with its path and leaves the list as it is. With an empty key name nothing is read or written,
 * so the key has to be set first.
 */
#include "ui/TOpenFileHistories.h"

#include <QAction>
#include <QMenu>
#include <QSettings>

// Registry "Software\OpnFilHs" on Windows, ~/.config/OpnFilHs.conf here.
#define OPNFILHS_SETTINGS(s) QSettings s(QSettings::NativeFormat, QSettings::UserScope, "OpnFilHs")

TOpenFileHistories::TOpenFileHistories(QObject* parent) : QObject(parent) {}

QString TOpenFileHistories::Accelerator(int index) {
  // Index 9 gives "9", 10 gives "A" and 35 gives "Z"; from 36 on the text is empty.
  if (index < 10) return QString(QChar('0' + index));
  if (index < 36) return QString(QChar('A' + (index - 10)));
  return {};
}

QString TOpenFileHistories::Caption(int index, const QString& path) {
  return "&" + Accelerator(index) + " " + path;
}

QStringList TOpenFileHistories::Load() const {
  QStringList out;
  if (fSelfKeyName.isEmpty()) return out;
  OPNFILHS_SETTINGS(s);
  s.beginGroup("OFH");
  const QString text = s.value(fSelfKeyName).toString();
  s.endGroup();
  for (QString line : text.split('\n')) {
    // Store ends each path with CR LF, so splitting at LF leaves a CR to cut, plus an empty last
    // piece skipped below.
    if (line.endsWith('\r')) line.chop(1);
    if (line.isEmpty() || out.contains(line)) continue;
    out.append(line);
    if (out.size() >= fMaxHistory) break;
  }
  return out;
}

void TOpenFileHistories::Store() const {
  if (fSelfKeyName.isEmpty()) return;
  QString text;
  for (const QString& f : fFiles) text += f + "\r\n";
  OPNFILHS_SETTINGS(s);
  s.beginGroup("OFH");
  s.setValue(fSelfKeyName, text);
  s.endGroup();
  s.sync();
}

void TOpenFileHistories::Refresh() {
  fFiles = Load();
  Rebuild();
}

void TOpenFileHistories::AddFile(const QString& path) {
  // The stored form is one path per line: a name with a line break cannot be kept.
  if (path.isEmpty() || path.contains('\n') || path.contains('\r')) return;
  QStringList files = Load();
  // With a, b, c stored and a limit of 3, adding b gives b, a, c, while adding d gives d, a, b.
  files.removeAll(path);
  files.prepend(path);
  while (files.size() > fMaxHistory) files.removeLast();
  fFiles = files;
  Store();
  Rebuild();
}

void TOpenFileHistories::Rebuild() {
  if (!fSubFileItem) return;
  fSubFileItem->clear();
  for (int i = 0; i < fFiles.size(); ++i) {
    // An ampersand inside the path is text, not a second accelerator.
    QString shown = fFiles[i];
    shown.replace("&", "&&");
    const QString caption = Caption(i, shown);
    QAction* a = fSubFileItem->addAction(caption);
    a->setData(fFiles[i]);
    const QString path = fFiles[i];
    connect(a, &QAction::triggered, this, [this, path] { Q_EMIT OnOpenFile(path); });
  }
  fSubFileItem->setEnabled(!fFiles.isEmpty());
}
