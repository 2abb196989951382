// Renders a Markdown file to PDF with Qt's own Markdown reader and PDF writer:
//   velmora-mdpdf INPUT.md OUTPUT.pdf [TITLE]
// The build uses it to turn the operator's manual into Velmora.pdf beside the program.
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QSaveFile>
#include <QTextDocument>
#include <cstdio>

int main(int argc, char** argv) {
  // Built on machines without a display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 3 || args.size() > 4) {
    std::fputs("usage: velmora-mdpdf INPUT.md OUTPUT.pdf [TITLE]\n", stderr);
    return 2;
  }
  QFile in(args[1]);
  if (!in.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "velmora-mdpdf: cannot read %s: %s\n", qPrintable(args[1]), qPrintable(in.errorString()));
    return 1;
  }
  QTextDocument doc;
  QFont body("Noto Sans", 10);
  body.setStyleHint(QFont::SansSerif);
  doc.setDefaultFont(body);
  doc.setMarkdown(QString::fromUtf8(in.readAll()), QTextDocument::MarkdownDialectGitHub);

  // Written beside the target and renamed into place: a failed run leaves no broken manual.
  QSaveFile out(args[2]);
  if (!out.open(QIODevice::WriteOnly)) {
    std::fprintf(stderr, "velmora-mdpdf: cannot write %s: %s\n", qPrintable(args[2]), qPrintable(out.errorString()));
    return 1;
  }
  {
    QPdfWriter pdf(&out);
    pdf.setTitle(args.size() > 3 ? args[3] : QString());
    pdf.setCreator("velmora-mdpdf");
    pdf.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(4, 4, 4, 4),
                                  QPageLayout::Millimeter));
    // Without a page size of its own the document is paginated to the writer's pages with a 2 cm
    // margin of its own inside the page margins above, and numbered.
    doc.print(&pdf);
  }
  if (!out.commit()) {
    std::fprintf(stderr, "velmora-mdpdf: cannot write %s: %s\n", qPrintable(args[2]), qPrintable(out.errorString()));
    return 1;
  }
  return 0;
}
