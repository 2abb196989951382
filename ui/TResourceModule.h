#pragma once
// The optional Japanese interface: a Qt translation file beside the program named like the
// program file with its extension replaced by ".JPN". None ships; an operator may add one.
#include <QLocale>
#include <QString>

class QCoreApplication;

// overrideValue: the per-program locale override (environment variable VELMORA_UI_LOCALE).
// Non-empty: Japanese exactly when it is "JPN" or "ja-JP". Empty: when the user's language is Japanese.
bool JapaneseInterfaceApplies(const QString& overrideValue, const QLocale& userLocale);
// "<folder>/<program file name without its extension>.JPN".
QString ResourceModulePath(const QString& programFile);
// Installs the module when the Japanese interface applies and the file loads, and Qt's own
// translations for the user's language (the standard buttons of message boxes and dialogs).
// Returns the module's path, or "" when the built-in texts stay.
QString ChooseResourceModule(QCoreApplication& app);
