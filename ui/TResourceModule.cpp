/*
 * Loads translation files and installs them on the application: an optional one located from the
 * program's path, and Qt's own texts. ChooseResourceModule asks JapaneseInterfaceApplies first,
 * then reads the file named by ResourceModulePath. Both installers return nullptr, with nothing
 * installed, when loading fails. Qt searches the translator installed last first, so the later one
 * wins for a text both contain.
 */
#include "ui/TResourceModule.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>

namespace {

// The translator reads the module's bytes in place for as long as it lives.
class TModuleTranslator : public QTranslator {
 public:
  TModuleTranslator(QByteArray data, QObject* parent) : QTranslator(parent), fData(std::move(data)) {}
  bool Load() { return load(reinterpret_cast<const uchar*>(fData.constData()), static_cast<int>(fData.size())); }

 private:
  QByteArray fData;
};

}  // namespace

bool JapaneseInterfaceApplies(const QString& overrideValue, const QLocale& userLocale) {
  // A non-empty override decides alone and case-sensitively: "en-US" or "jpn" turns Japanese off
  // even for a Japanese user.
  if (!overrideValue.isEmpty()) return overrideValue == "JPN" || overrideValue == "ja-JP";
  return userLocale.language() == QLocale::Japanese;
}

QString ResourceModulePath(const QString& programFile) {
  const QFileInfo fi(programFile);
  // Only the last extension is cut: "gate.v2.exe" gives "gate.v2.JPN".
  return QDir(fi.absolutePath()).filePath(fi.completeBaseName() + ".JPN");
}

QTranslator* ChooseResourceModule(QCoreApplication& app, const QString& programFile, const QString& overrideValue,
                                  const QLocale& userLocale) {
  if (!JapaneseInterfaceApplies(overrideValue, userLocale)) return nullptr;
  // Exactly this file: the translator's own search would try other names beside it.
  QFile f(ResourceModulePath(programFile));
  if (!f.open(QIODevice::ReadOnly)) return nullptr;
  auto* module = new TModuleTranslator(f.readAll(), &app);
  if (!module->Load()) {
    delete module;
    return nullptr;
  }
  QCoreApplication::installTranslator(module);
  return module;
}

QTranslator* InstallQtTranslations(QCoreApplication& app, const QLocale& userLocale) {
  auto* qt = new QTranslator(&app);
  // The locale overload falls back from the specific to the general, such as from "qtbase_de_DE"
  // to "qtbase_de".
  if (!qt->load(userLocale, "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete qt;
    return nullptr;
  }
  QCoreApplication::installTranslator(qt);
  return qt;
}
