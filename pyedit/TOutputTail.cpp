#include "pyedit/TOutputTail.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

TOutputTail::TOutputTail(QTextDocument* doc, int maxLines, int maxLineChars)
    : fDoc(doc), fMaxLines(maxLines), fMaxLineChars(maxLineChars) {}

QString TOutputTail::DroppedLine(qint64 n) {
  return QString("[%1 earlier lines dropped; the last lines follow]").arg(n);
}

void TOutputTail::Add(QStringView text) {
  qsizetype i = 0;
  while (i < text.size()) {
    const qsizetype nl = text.indexOf(u'\n', i);
    const qsizetype end = nl < 0 ? text.size() : nl;
    while (i < end) {
      qsizetype take = std::min<qsizetype>(fMaxLineChars - fLineChars, end - i);
      // Never between the two halves of a surrogate pair.
      if (take > 0 && i + take < end && text[i + take - 1].isHighSurrogate())
        take = take > 1 ? take - 1 : (fLineChars > 0 ? 0 : 2);
      if (take <= 0) {
        fPending += u'\n';
        ++fPendingLines;
        fLineChars = 0;
        continue;
      }
      fPending += text.mid(i, take);
      fLineChars += int(take);
      i += take;
    }
    if (nl < 0) break;
    fPending += u'\n';
    ++fPendingLines;
    fLineChars = 0;
    i = nl + 1;
  }
  if (fPendingLines > fMaxLines) CutPending();
}

// The queue holds more lines than the tail shows: keep its last fMaxLines lines. The line
// already begun in the document ends inside the cut part, so every line there goes too.
void TOutputTail::CutPending() {
  int cut = fPendingLines - fMaxLines;
  qsizetype at = -1;
  for (int k = 0; k < cut; ++k) at = fPending.indexOf(u'\n', at + 1);
  fPending.remove(0, at + 1);
  fPendingLines = fMaxLines;
  fDropped += cut;
  fCutAll = true;
}

// Removes count lines of output, starting at line first (0 = the first line under the header).
void TOutputTail::RemoveContentLines(int first, int count) {
  const int top = fHasHeader ? 1 : 0;
  QTextCursor c(fDoc->findBlockByNumber(top + first));
  const QTextBlock last = fDoc->findBlockByNumber(top + first + count);
  if (last.isValid()) {
    c.setPosition(last.position(), QTextCursor::KeepAnchor);
  } else {
    c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  }
  c.removeSelectedText();
}

void TOutputTail::UpdateHeader() {
  QTextCharFormat grey;
  grey.setForeground(Qt::darkGray);
  QTextCursor c(fDoc);
  if (fHasHeader) {
    c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    c.insertText(DroppedLine(fDropped), grey);
  } else {
    c.insertText(DroppedLine(fDropped), grey);
    c.insertBlock(QTextBlockFormat(), QTextCharFormat());
    fHasHeader = true;
  }
}

void TOutputTail::Flush(int maxLines) {
  if (!Pending()) return;
  const int top = fHasHeader ? 1 : 0;
  if (fCutAll) {
    // Every whole line in the document; its unfinished one was counted with the queue's cut.
    fDropped += fDoc->blockCount() - top - 1;
    RemoveContentLines(0, fDoc->blockCount() - top);
    fCutAll = false;
  }
  QTextCursor c(fDoc);
  c.movePosition(QTextCursor::End);
  if (maxLines < 0 || fPendingLines <= maxLines) {
    c.insertText(fPending, QTextCharFormat());
    fPending.clear();
    fPendingLines = 0;
  } else {
    qsizetype at = -1;
    for (int k = 0; k < maxLines; ++k) at = fPending.indexOf(u'\n', at + 1);
    c.insertText(fPending.left(at + 1), QTextCharFormat());
    fPending.remove(0, at + 1);
    fPendingLines -= maxLines;
  }
  const int lines = fDoc->blockCount() - top - 1;  // whole lines; the last block is unfinished
  if (lines > fMaxLines) {
    RemoveContentLines(0, lines - fMaxLines);
    fDropped += lines - fMaxLines;
  }
  if (fDropped > 0) UpdateHeader();
}

void TOutputTail::Clear() {
  fDoc->clear();
  fPending.clear();
  fPendingLines = 0;
  fLineChars = 0;
  fCutAll = false;
  fHasHeader = false;
  fDropped = 0;
}
