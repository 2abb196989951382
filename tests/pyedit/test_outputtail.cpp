// The bounded output pane without a window: whatever the pieces and however often it is
// flushed, the document shows what the whole output's last lines are, under one line that
// counts the dropped ones.
#include "pyedit/TOutputTail.h"

#include <QStringList>
#include <QTextDocument>
#include <gtest/gtest.h>

#include <random>

namespace {

// The oracle: the whole output cut into lines (long ones broken), the last maxLines whole
// lines and the unfinished one kept.
QString Expected(const QString& all, int maxLines, int maxLineChars) {
  QStringList lines;
  QString cur;
  for (QChar ch : all) {
    if (ch == '\n') {
      lines << cur;
      cur.clear();
      continue;
    }
    if (cur.size() == maxLineChars) {
      lines << cur;
      cur.clear();
    }
    cur += ch;
  }
  const qsizetype dropped = std::max<qsizetype>(0, lines.size() - maxLines);
  QStringList shown = lines.mid(dropped);
  shown << cur;
  QString text = shown.join('\n');
  if (dropped > 0) text.prepend(TOutputTail::DroppedLine(dropped) + "\n");
  return text;
}

TEST(OutputTail, ShowsTheLastLinesUnderACountOfTheDroppedOnes) {
  QTextDocument doc;
  TOutputTail tail(&doc, 3, 100);
  tail.Add(u"a\nb\n");
  tail.Flush();
  EXPECT_EQ(doc.toPlainText().toStdString(), "a\nb\n");
  EXPECT_EQ(tail.Dropped(), 0);
  tail.Add(u"c\nd\ne");
  tail.Flush();
  EXPECT_EQ(doc.toPlainText().toStdString(), "[1 earlier lines dropped; the last lines follow]\nb\nc\nd\ne");
  tail.Add(u"nd\n");
  tail.Flush();
  EXPECT_EQ(doc.toPlainText().toStdString(), "[2 earlier lines dropped; the last lines follow]\nc\nd\nend\n");
  // A burst far larger than the tail between two flushes.
  QString burst;
  for (int i = 0; i < 1000; ++i) burst += QString("line %1\n").arg(i);
  tail.Add(burst);
  tail.Flush();
  EXPECT_EQ(doc.toPlainText().toStdString(),
            "[1002 earlier lines dropped; the last lines follow]\nline 997\nline 998\nline 999\n");
  tail.Clear();
  EXPECT_EQ(doc.toPlainText().toStdString(), "");
  EXPECT_EQ(tail.Dropped(), 0);
  EXPECT_FALSE(tail.Pending());
}

TEST(OutputTail, BreaksOverlongLines) {
  QTextDocument doc;
  TOutputTail tail(&doc, 10, 4);
  tail.Add(u"abcdefghij\n12");
  tail.Add(u"34567");
  tail.Flush();
  EXPECT_EQ(doc.toPlainText().toStdString(), "abcd\nefgh\nij\n1234\n567");
  // A surrogate pair stays whole.
  tail.Clear();
  tail.Add(u"abc\U0001F600d");
  tail.Flush();
  EXPECT_EQ(doc.toPlainText().toStdString(), "abc\n\U0001F600d");
}

TEST(OutputTail, AnyPiecesAndPartialFlushesGiveTheOraclesText) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    const int maxLines = 1 + int(rng() % 6);
    const int maxLineChars = 2 + int(rng() % 6);
    QTextDocument doc;
    TOutputTail tail(&doc, maxLines, maxLineChars);
    QString all;
    const int pieces = 1 + int(rng() % 30);
    for (int p = 0; p < pieces; ++p) {
      QString piece;
      const int len = int(rng() % 25);
      for (int i = 0; i < len; ++i) piece += (rng() % 4 == 0) ? QChar('\n') : QChar('a' + int(rng() % 26));
      all += piece;
      tail.Add(piece);
      if (rng() % 3 == 0) tail.Flush(rng() % 2 ? -1 : int(rng() % 4));  // all, or a few lines
    }
    tail.Flush();
    ASSERT_EQ(doc.toPlainText().toStdString(), Expected(all, maxLines, maxLineChars).toStdString())
        << "round " << round << " lines " << maxLines << " chars " << maxLineChars;
  }
}

}  // namespace
