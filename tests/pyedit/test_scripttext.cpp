// Pystave's text rules without a window: template, caption, file format, test-run statements.
#include "pyedit/ScriptText.h"

#include "tests/support/TestSupport.h"

#include <QFile>
#include <QStringList>
#include <gtest/gtest.h>

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The template as the operator's documentation lists it, line by line.
const char* const kTemplate[] = {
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
};

// SysScript() separates its lines with a bare LF. 31 lines of code plus seven empty ones are 38
// pieces, so the string holds 37 breaks and ends in one.
TEST(ScriptText, TemplateIs31LinesAndSevenEmptyOnes) {
  const QStringList lines = SysScript().split('\n');
  // ASSERT rather than EXPECT: the loops below index up to 37, which a shorter list would not
  // have.
  ASSERT_EQ(lines.size(), 38);
  for (int i = 0; i < 31; ++i) EXPECT_EQ(lines[i].toStdString(), kTemplate[i]) << "line " << i + 1;
  for (int i = 31; i < 38; ++i) EXPECT_TRUE(lines[i].isEmpty()) << "line " << i + 1;
  // Saved, every one of the 38 lines ends with CR LF.
  std::string expected = "\xEF\xBB\xBF";
  for (const char* l : kTemplate) expected += std::string(l) + "\r\n";
  // The seven empty lines, as bare breaks. Together with the 31 above that makes 38 CR LF for a
  // text with 37 LF: saving also ends the last line.
  expected += "\r\n\r\n\r\n\r\n\r\n\r\n\r\n";
  EXPECT_EQ(ScriptFileBytes(SysScript()).toStdString(), expected);
}

TEST(ScriptText, Caption) {
  EXPECT_EQ(ScriptCaption("").toStdString(), "無題  Pystave");
  // The caption takes the last part of the path and drops the directories; the name may hold
  // non-ASCII characters.
  EXPECT_EQ(ScriptCaption("/a/b/機能.py").toStdString(), "機能.py  Pystave");
  // The extension stays, and an earlier dot in the name does not shorten it.
  EXPECT_EQ(ScriptCaption("/a/b/plant.cfg.py").toStdString(), "plant.cfg.py  Pystave");
}

// Each case runs bytes to text to bytes with no edit between. Reading drops a BOM, turns CR LF and
// lone CR into LF and takes off one final break; saving puts the BOM in front and ends each line
// with CR LF. So "x" with three breaks is read as "x\n\n" with two and gets its third back on
// saving.
TEST(ScriptText, FileBytesAndReadingBack) {
  struct {
    const char* name;
    std::string bytes;        // file content
    const char* text;         // editor text after reading
    // Differs from bytes where the file had no BOM, other line ends or no final break. An empty
    // text still counts as one line, so it is saved as the BOM and one CR LF.
    std::string resaved;      // bytes after saving that text
  } cases[] = {
      {"bom crlf", "\xEF\xBB\xBF" "a = 1\r\nb = 2\r\n", "a = 1\nb = 2", "\xEF\xBB\xBF" "a = 1\r\nb = 2\r\n"},
      {"no bom, lf, no final break", "a = 1\nb = 2", "a = 1\nb = 2", "\xEF\xBB\xBF" "a = 1\r\nb = 2\r\n"},
      {"empty last lines kept", "x\r\n\r\n\r\n", "x\n\n", "\xEF\xBB\xBF" "x\r\n\r\n\r\n"},
      {"lone cr", "x\ry\r", "x\ny", "\xEF\xBB\xBF" "x\r\ny\r\n"},
      {"japanese and tab", "\xEF\xBB\xBF" "s = '温度'\r\n\tpass\r\n", "s = '温度'\n\tpass",
       "\xEF\xBB\xBF" "s = '温度'\r\n\tpass\r\n"},
      {"empty file", "", "", "\xEF\xBB\xBF\r\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The same name for each case, so from the second case on the file is replaced, and a leftover
    // of longer old content would show in the comparison.
    const std::string path = dir.File("f.py");
    WriteFile(path, c.bytes);
    QString text, err;
    ASSERT_TRUE(ReadScriptFile(QString::fromStdString(path), &text, &err)) << c.name << err.toStdString();
    EXPECT_EQ(text.toStdString(), c.text) << c.name;
    ASSERT_TRUE(WriteScriptFile(QString::fromStdString(path), text, &err)) << c.name;
    EXPECT_EQ(ReadFile(path), c.resaved) << c.name;
  }
}

TEST(ScriptText, ReadAndWriteFailuresKeepTheOldFile) {
  TempDir dir;
  // A marker: a failed read must leave the caller's text as it was, so an editor passing its
  // current text loses nothing.
  QString text = "unchanged", err;
  EXPECT_FALSE(ReadScriptFile(QString::fromStdString(dir.File("missing.py")), &text, &err));
  EXPECT_NE(err.toStdString().find("missing.py"), std::string::npos) << err.toStdString();
  EXPECT_EQ(text.toStdString(), "unchanged");

  // Shift-JIS bytes are refused, not replaced: a save would otherwise destroy them.
  WriteFile(dir.File("sjis.py"), "s = '\x89\xb7\x93\x78'\r\n");
  // Emptied so that the message checked next must come from this read and not from the missing
  // file.
  err.clear();
  // 0x89 is a UTF-8 continuation byte with no lead byte before it, so the content cannot be valid
  // UTF-8.
  EXPECT_FALSE(ReadScriptFile(QString::fromStdString(dir.File("sjis.py")), &text, &err));
  EXPECT_NE(err.toStdString().find("UTF-8"), std::string::npos) << err.toStdString();

  // A directory in the way: the error names the file.
  err.clear();
  EXPECT_FALSE(WriteScriptFile(QString::fromStdString(dir.Path()), "x", &err));
  EXPECT_FALSE(err.isEmpty());
  // The old file stays whole when the new one cannot be written completely.
  WriteFile(dir.File("keep.py"), "old\r\n");
  // Without the directory's write bit no new entry can be made in it, while keep.py itself stays
  // writable. Overwriting keep.py in place would still succeed, so the failure expected below
  // holds only for a save that first needs a new file beside the old one.
  ASSERT_TRUE(QFile::setPermissions(QString::fromStdString(dir.Path()),
                                    QFileDevice::ReadOwner | QFileDevice::ExeOwner));
  // Tries to create a file instead of asking for the user id, so it measures the very thing the
  // check below depends on.
  const bool canStillWrite = QFile(QString::fromStdString(dir.File("probe"))).open(QIODevice::WriteOnly);
  if (!canStillWrite) {  // not when running as root, which ignores the permission
    err.clear();
    EXPECT_FALSE(WriteScriptFile(QString::fromStdString(dir.File("keep.py")), "new", &err));
    EXPECT_EQ(ReadFile(dir.File("keep.py")), "old\r\n");
  }
  // Deleting the directory's entries needs its write bit too, so it is given back before the
  // directory is cleaned up.
  QFile::setPermissions(QString::fromStdString(dir.Path()),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST(ScriptText, TestRunStatements) {
  // The fourth field is a quoted string in the first two tuples and a bare number in the other
  // three; the statement is compared byte for byte.
  EXPECT_EQ(TestDatasStatement(),
            "datas=[('Item1', 'Desc1', 'JSON1', '1', 'ETC1'),('Item2', 'Desc2', 'JSON2', '2', 'ETC2'),"
            "('Item3', 'Desc3', 'JSON3', 3, 'ETC3'),('Item4', 'Desc4', 'JSON4', 4, 'ETC4'),"
            "('Item5', 'Desc5', 'JSON5', 5, 'ETC5')]");
  // datas is passed by name, so the statement above has to run in the same Python namespace before
  // this expression is evaluated.
  EXPECT_EQ(TestCallExpression(1, 1700000000), "func1('gn','topic','desc',1700000000, datas)");
  EXPECT_EQ(TestCallExpression(8, 0), "func8('gn','topic','desc',0, datas)");
}

// A text that parses as one JSON value is laid out again with four spaces per level; other text
// comes back as it was. Numbers keep their spelling (2.50, and 1e400, which is beyond a double),
// "/" is written as "\/", and an empty array still takes two lines.
TEST(ScriptText, ResultFormattedWhenItIsAnyJsonValue) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"{\"a\":1}", "{\n    \"a\": 1\n}"},
      {"{\"a\":{\"b\":[1,2.50]},\"t\":\"x/y\"}",
       "{\n    \"a\": {\n        \"b\": [\n            1,\n            2.50\n        ]\n    },\n    \"t\": \"x\\/y\"\n}"},
      {"[1,{\"x\":\"a/b\"}]", "[\n    1,\n    {\n        \"x\": \"a\\/b\"\n    }\n]"},
      {"[]", "[\n]"},
      {"[[1],[]]", "[\n    [\n        1\n    ],\n    [\n    ]\n]"},
      {" [true,null] \n", "[\n    true,\n    null\n]"},
      {"42", "42"},
      {"1e400", "1e400"},
      {"\"a/b\"", "\"a\\/b\""},
      // Not JSON: unchanged.
      {"{'a': 1}", "{'a': 1}"},
      {"None", "None"},
      {"[1,2", "[1,2"},
      {"1, \"y\": 2", "1, \"y\": 2"},
      {"{\"GroupName\":\"gn\",[\"item\":\"Item1\"]}", "{\"GroupName\":\"gn\",[\"item\":\"Item1\"]}"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatResultText(c.in).toStdString(), c.out) << c.in;
}

// The first two inputs are valid JSON, yet must not be formatted. At four spaces per level, a
// million nested arrays would need about 4,000,000,000,000 characters of indentation, and a parser
// that recurses per level would run out of stack.
TEST(ScriptText, ResultsNestedAMillionDeepAreShownUnchanged) {
  std::string object;
  for (int i = 0; i < 1000000; ++i) object += "{\"a\":";
  // The 1 is the innermost value, without which the nested objects would not be valid JSON. The
  // text is 6,000,001 characters long.
  object += "1" + std::string(1000000, '}');
  const std::string cases[] = {
      std::string(1000000, '[') + std::string(1000000, ']'),
      object,
      std::string(1000000, '['),  // not JSON either
  };
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both texts of millions of
  // characters on a failure; the first 20 identify the case.
  for (const std::string& c : cases) EXPECT_TRUE(FormatResultText(c).toStdString() == c) << c.substr(0, 20);
}

}  // namespace
