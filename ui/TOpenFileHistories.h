#pragma once
// The recent-files list both programs show: newest first, no duplicates, at most MaxHistory
// entries, kept per user (QSettings organisation "OpnFilHs", group "OFH", one value per program
// named by its key name, holding the paths one per line) and shown as a submenu it rebuilds.
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class TOpenFileHistories : public QObject {
  Q_OBJECT

 public:
  explicit TOpenFileHistories(QObject* parent = nullptr);

  void SetSelfKeyName(const QString& key) { fSelfKeyName = key; }
  const QString& SelfKeyName() const { return fSelfKeyName; }
  void SetMaxHistory(int n) { fMaxHistory = n < 1 ? 1 : n; }
  int MaxHistory() const { return fMaxHistory; }
  // The submenu that holds one item per entry; the component owns its items, not the menu.
  void SetSubFileItem(QMenu* menu) { fSubFileItem = menu; }
  QMenu* SubFileItem() const { return fSubFileItem; }

  // Reads the stored list and rebuilds the submenu.
  void Refresh();
  // Puts path at the head (removing an older copy), cuts the list to MaxHistory and stores it.
  // Re-reads the stored list first, so entries another instance added meanwhile are kept.
  void AddFile(const QString& path);
  const QStringList& Files() const { return fFiles; }

  // "&", the accelerator (0-9, then A onwards) and a blank, followed by the full path.
  static QString Caption(int index, const QString& path);
  static QString Accelerator(int index);

 Q_SIGNALS:
  void OnOpenFile(const QString& fileName);

 private:
  QStringList Load() const;
  void Store() const;
  void Rebuild();

  QString fSelfKeyName;
  int fMaxHistory = 10;
  QPointer<QMenu> fSubFileItem;
  QStringList fFiles;
};
