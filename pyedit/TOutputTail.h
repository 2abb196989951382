#pragma once
// The tail of a test run's output in a text document. Text arrives in pieces at any rate; Add()
// only queues it (keeping no more than the tail that can still be shown) and Flush() writes a
// bounded part of the queue in one edit, so a window flushes once per event-loop turn and stays
// responsive however much a script prints. The document keeps the last maxLines lines, above them one line that
// says how many were dropped; a line longer than maxLineChars continues on the next line.
#include <QString>
#include <QStringView>

class QTextDocument;

class TOutputTail {
 public:
  static constexpr int kMaxLines = 10000;
  static constexpr int kMaxLineChars = 10000;

  explicit TOutputTail(QTextDocument* doc, int maxLines = kMaxLines, int maxLineChars = kMaxLineChars);

  void Add(QStringView text);
  bool Pending() const { return !fPending.isEmpty() || fCutAll; }
  // Writes up to maxLines queued lines into the document (all by default) and drops lines
  // beyond the tail; a window passes a small number each turn, so no turn takes long.
  void Flush(int maxLines = -1);
  // Empties the document and the queue.
  void Clear();
  qint64 Dropped() const { return fDropped; }

  static QString DroppedLine(qint64 n);

 private:
  void CutPending();
  void RemoveContentLines(int first, int count);
  void UpdateHeader();

  QTextDocument* fDoc;
  int fMaxLines;
  int fMaxLineChars;
  QString fPending;
  int fPendingLines = 0;   // line breaks in fPending
  int fLineChars = 0;      // characters of the last, unfinished line (document and queue)
  bool fCutAll = false;    // the queue alone fills the tail: the document's lines all go
  bool fHasHeader = false;
  qint64 fDropped = 0;
};
