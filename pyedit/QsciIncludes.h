#pragma once
// QScintilla's headers use the bare signals/slots keywords, which QT_NO_KEYWORDS turns off
// (Python.h needs it elsewhere); give them the keywords for these includes only.
#define signals Q_SIGNALS
#define slots Q_SLOTS
#include <Qsci/qscilexerpython.h>
#include <Qsci/qsciscintilla.h>
#undef signals
#undef slots
