#include "ui/TResourceModule.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>

bool JapaneseInterfaceApplies(const QString& overrideValue, const QLocale& userLocale) {
  if (!overrideValue.isEmpty()) return overrideValue == "JPN" || overrideValue == "ja-JP";
  return userLocale.language() == QLocale::Japanese;
}

QString ResourceModulePath(const QString& programFile) {
  const QFileInfo fi(programFile);
  return QDir(fi.absolutePath()).filePath(fi.completeBaseName() + ".JPN");
}

QString ChooseResourceModule(QCoreApplication& app) {
  // Standard buttons in the user's language, whatever the module decision.
  auto* qtTexts = new QTranslator(&app);
  if (qtTexts->load(QLocale::system(), "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QCoreApplication::installTranslator(qtTexts);
  else
    delete qtTexts;

  if (!JapaneseInterfaceApplies(qEnvironmentVariable("VELMORA_UI_LOCALE"), QLocale::system())) return {};
  const QString path = ResourceModulePath(QCoreApplication::applicationFilePath());
  // Read exactly this file: the translator's own search would try other names beside it.
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  static QByteArray data;  // the translator reads from it for the life of the process
  data = f.readAll();
  auto* module = new QTranslator(&app);
  if (!module->load(reinterpret_cast<const uchar*>(data.constData()), static_cast<int>(data.size()))) {
    delete module;
    return {};
  }
  QCoreApplication::installTranslator(module);
  return path;
}
