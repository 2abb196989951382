#pragma once
// Pystave's text rules, free of widgets: the built-in template, the caption, the script file
// format and the statements of the test run.
#include <QString>
#include <string>

// The editor's text after start and New: 31 template lines and seven empty lines, joined by
// line breaks (38 lines; no break after the last, since saving ends every line with CR LF).
QString SysScript();

// "<file name>  Pystave", or "無題  Pystave" for an untitled script.
QString ScriptCaption(const QString& filePath);

// The script's unit of indentation: "\t" when most indented lines start with a tab, else the
// spaces a block adds most often (four when nothing is indented yet, as in the template).
QString IndentUnit(const QString& script);
// Python 3 refuses a block whose lines are indented with tabs and spaces in different ways: a line
// whose own indentation holds both is the usual cause.
bool MixesTabsAndSpaces(const QString& line);

// Reads a script: UTF-8, a byte-order mark skipped, CR LF and CR turned into LF, the final
// line break dropped (it belongs to the last line). False with the error's text on failure;
// bytes that are not UTF-8 are refused rather than replaced, so a later save cannot destroy them.
bool ReadScriptFile(const QString& path, QString* text, QString* error);
// The file bytes for text: BOM, then every line (the last one included) ended by CR LF.
QByteArray ScriptFileBytes(const QString& text);
// Writes through a temporary file renamed over the old one, so a failed save leaves it intact.
bool WriteScriptFile(const QString& path, const QString& text, QString* error);

// datas=[('Item1', 'Desc1', 'JSON1', '1', 'ETC1'),...] as the test run defines it.
std::string TestDatasStatement();
// func<n>('gn','topic','desc',<unixTime>, datas)
std::string TestCallExpression(int n, long long unixTime);
// A result that is any JSON value re-written in the document's layout (4-space indentation,
// LF line ends for the text box); any other text unchanged.
QString FormatResultText(const std::string& result);
