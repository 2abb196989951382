#pragma once
// The optional Japanese interface: a Qt translation file beside the program named like the
// program file with its extension replaced by ".JPN". None ships; an operator may add one.
#include <QLocale>
#include <QString>

class QCoreApplication;
class QTranslator;

// overrideValue: the per-program locale override (environment variable VELMORA_UI_LOCALE).
// Non-empty: Japanese exactly when it is "JPN" or "ja-JP". Empty: when the user's language is Japanese.
bool JapaneseInterfaceApplies(const QString& overrideValue, const QLocale& userLocale);
// "<folder>/<program file name without its extension>.JPN".
QString ResourceModulePath(const QString& programFile);
// Installs the module when the Japanese interface applies and the file beside programFile loads;
// its translator (owned by app), else nullptr and the built-in texts stay.
QTranslator* ChooseResourceModule(QCoreApplication& app, const QString& programFile, const QString& overrideValue,
                                  const QLocale& userLocale);
// Qt's own texts (the standard buttons of message boxes and dialogs) in the user's language;
// the translator (owned by app), or nullptr when Qt has none for it.
QTranslator* InstallQtTranslations(QCoreApplication& app, const QLocale& userLocale);
