#include "pyedit/ScriptText.h"

#include "config/Document.h"
#include "config/DocumentFile.h"
#include "config/KSCludLdConst.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringList>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

QString SysScript() {
  static const char* const kLines[] = {
      "import datetime",
      "def func1(group_name, topic, descriription, time_stamp, datas):",
      "    print( datetime.datetime.fromtimestamp( time_stamp ) )",
      "    dt = datetime.datetime.fromtimestamp(time_stamp)",
      "#   print( dt )",
      "    str1 = '{'",
      "    str1 = str1 + '\"GroupName\":\"'+ group_name + '\",'",
      "    str1 = str1 + '\"topic\":\"'+ topic + '\",'",
      "    str1 = str1 + '\"timestamp\":\"'+ str( time_stamp ) + '\",'",
      "    str1 = str1 + '[';",
      "    for dat in datas:",
      "        print( dat )",
      "        str1 = str1 + '\"item\":\"' + dat[0] + '\"'",
      "#        str1 = str1 + dat",
      "    str1 = str1 + ']';",
      "    str1 = str1 + '}'",
      "    return str1",
      "def func2():",
      "    return 'func2'",
      "def func3():",
      "    return 'func3'",
      "def func4():",
      "    return 'func4'",
      "def func5():",
      "    return 'func5'",
      "def func6():",
      "    return 'func6'",
      "def func7():",
      "    return 'func7'",
      "def func8():",
      "    return 'func8'",
      "", "", "", "", "", "", "",
  };
  QStringList lines;
  for (const char* l : kLines) lines.append(QString::fromUtf8(l));
  return lines.join('\n');
}

QString ScriptCaption(const QString& filePath) {
  const QString name = filePath.isEmpty() ? QStringLiteral("無題") : QFileInfo(filePath).fileName();
  return name + "  Pystave";
}

QString IndentUnit(const QString& script) {
  int tabs = 0, spaced = 0;
  int widths[9] = {};  // how often a block adds 1 to 8 spaces
  QString opener;      // indentation of the last line that opens a block, while its block is next
  bool afterOpener = false;
  for (const QStringView line : QStringView(script).split(u'\n')) {
    qsizetype n = 0;
    while (n < line.size() && (line[n] == u' ' || line[n] == u'\t')) ++n;
    const QStringView code = line.mid(n).trimmed();
    if (code.isEmpty() || code.startsWith(u'#')) continue;
    if (n > 0) {
      if (line[0] == u'\t') ++tabs;
      else ++spaced;
    }
    const QStringView indent = line.left(n);
    if (afterOpener && !indent.contains(u'\t') && !opener.contains(u'\t') && indent.size() > opener.size()) {
      const qsizetype added = indent.size() - opener.size();
      if (added <= 8) ++widths[added];
    }
    afterOpener = code.endsWith(u':');
    if (afterOpener) opener = indent.toString();
  }
  if (tabs > spaced) return QStringLiteral("\t");
  int best = 4;
  for (int w = 1; w <= 8; ++w)
    if (widths[w] > widths[best]) best = w;
  return QString(best, u' ');
}

bool MixesTabsAndSpaces(const QString& line) {
  bool tab = false, space = false;
  for (const QChar c : line) {
    if (c == u'\t') tab = true;
    else if (c == u' ') space = true;
    else break;
  }
  return tab && space;
}

bool ReadScriptFile(const QString& path, QString* text, QString* error) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    *error = QString("Cannot open file \"%1\". %2").arg(path, f.errorString());
    return false;
  }
  QByteArray bytes = f.readAll();
  if (f.error() != QFileDevice::NoError) {
    *error = QString("Cannot read file \"%1\". %2").arg(path, f.errorString());
    return false;
  }
  if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
  QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString s = dec.decode(bytes);
  if (dec.hasError()) {
    *error = QString("\"%1\" is not a UTF-8 text file.").arg(path);
    return false;
  }
  s.replace("\r\n", "\n");
  s.replace('\r', '\n');
  if (s.endsWith('\n')) s.chop(1);
  *text = s;
  return true;
}

QByteArray ScriptFileBytes(const QString& text) {
  QByteArray out("\xEF\xBB\xBF");
  QString t = text;
  t.replace("\r\n", "\n");
  t.replace('\r', '\n');
  out += t.toUtf8().replace("\n", "\r\n");
  out += "\r\n";
  return out;
}

bool WriteScriptFile(const QString& path, const QString& text, QString* error) {
  // The document's own writer: the file keeps its mode, owner and group, and a link its target.
  const QByteArray bytes = ScriptFileBytes(text);
  std::string err;
  if (!WriteFileAtomically(QFile::encodeName(path).toStdString(), std::string_view(bytes.constData(), size_t(bytes.size())),
                           err)) {
    *error = QString("Cannot create file \"%1\". %2").arg(path, QString::fromStdString(err));
    return false;
  }
  return true;
}

std::string TestDatasStatement() {
  std::string s = "datas=[";
  char buf[96];
  for (int i = 1; i <= 5; ++i) {
    if (i > 1) s += ",";
    const char* fmt = i <= 2 ? "('Item%d', 'Desc%d', 'JSON%d', '%d', 'ETC%d')" : "('Item%d', 'Desc%d', 'JSON%d', %d, 'ETC%d')";
    std::snprintf(buf, sizeof buf, fmt, i, i, i, i, i);
    s += buf;
  }
  return s + "]";
}

std::string TestCallExpression(int n, long long unixTime) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "func%d('gn','topic','desc',%lld, datas)", n, unixTime);
  return buf;
}

QString FormatResultText(const std::string& result) {
  // Only a check that the text is one JSON value; the layout comes from FormatJsonText. The
  // iterative reader keeps its stack on the heap: a function may return a text nested a
  // million deep (FormatJsonText shows texts deeper than its limit unchanged).
  rapidjson::Reader reader;
  rapidjson::BaseReaderHandler<> any;
  rapidjson::MemoryStream is(result.data(), result.size());
  if (!reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(is, any))
    return QString::fromUtf8(result.data(), qsizetype(result.size()));
  std::string formatted;
  const size_t first = result.find_first_not_of(" \t\r\n");  // the text is one JSON value
  if (result[first] == '{') {
    formatted = FormatJsonText(result);
  } else {
    // FormatJsonText lays out objects only: give it the value as the one member of an object and
    // take the member back out, one level less indented. Raw line breaks never occur inside a
    // JSON string, so every CR LF found here is the layout's own.
    static const std::string kHead = "{\r\n    \"v\": ";
    static const std::string kTail = "\r\n}";
    const std::string wrapped = FormatJsonText("{\"v\":" + result + "}");
    if (wrapped.size() >= kHead.size() + kTail.size() && wrapped.compare(0, kHead.size(), kHead) == 0 &&
        wrapped.compare(wrapped.size() - kTail.size(), kTail.size(), kTail) == 0) {
      std::string inner = wrapped.substr(kHead.size(), wrapped.size() - kHead.size() - kTail.size());
      std::string out;
      out.reserve(inner.size());
      for (size_t i = 0; i < inner.size();) {
        if (inner.compare(i, 6, "\r\n    ") == 0) {
          out += "\r\n";
          i += 6;
        } else {
          out += inner[i++];
        }
      }
      formatted = out;
    } else {
      formatted = result;
    }
  }
  QString s = QString::fromUtf8(formatted.data(), qsizetype(formatted.size()));
  s.replace("\r\n", "\n");
  return s;
}
