/*
 * Shows an about box with a picture, the program's file name and up to three lines from its
 * version information. The short constructor passes the running program's own data to the full
 * one, which builds the widgets, has FormCreate fill them and then fixes the window size to suit
 * the texts.
 */
#include "ui/TForm6.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/TDialogFields.h"
#include "ui/TVersionInfo.h"

TForm6::TForm6(QWidget* parent) : TForm6(parent, ProgramVersionInfo(), ProgramFileName()) {}

TForm6::TForm6(QWidget* parent, const TVersionInfo* info, const QString& programFile) : QDialog(parent) {
  setObjectName("Form6");
  setModal(true);
  setWindowFlags(FixedDialogFlags());

  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  Image1->setFixedSize(48, 48);
  // The picture is stretched to the 48 by 48 label whatever its own size.
  Image1->setScaledContents(true);
  Image1->setAccessibleName(tr("Program picture"));

  auto* lines = new QVBoxLayout;
  lines->setSpacing(4);
  // Pointers to the four members let one loop create the labels and store each in its own field.
  QLabel** labels[] = {&RzLabel1, &RzLabel2, &RzLabel3, &RzLabel4};
  for (int i = 0; i < 4; ++i) {
    auto* l = new QLabel(this);
    l->setObjectName(QString("RzLabel%1").arg(i + 1));
    // Stops QLabel from detecting markup, so a version text containing tags appears literally.
    l->setTextFormat(Qt::PlainText);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // An unfilled line keeps its height, so the lines below stay in place.
    l->setMinimumHeight(l->fontMetrics().height());
    lines->addWidget(l);
    *labels[i] = l;
  }
  lines->addStretch(1);

  auto* body = new QHBoxLayout;
  body->setSpacing(16);
  body->addWidget(Image1, 0, Qt::AlignTop);
  body->addLayout(lines, 1);

  Button1 = new QPushButton(tr("OK"), this);
  Button1->setObjectName("Button1");
  Button1->setDefault(true);
  Button1->setMinimumSize(75, 25);
  auto* bar = new QHBoxLayout;
  bar->addStretch(1);
  bar->addWidget(Button1);

  auto* top = new QVBoxLayout(this);
  top->setContentsMargins(8, 8, 8, 8);
  top->addLayout(body, 1);
  top->addLayout(bar);
  connect(Button1, &QPushButton::clicked, this, &QDialog::accept);

  // Must come after the labels and Image1 exist and before the size is fixed: sizeHint() has to
  // measure the final texts, and a fixed window would not grow for later ones.
  FormCreate(info, programFile);
  // The box's own size, grown only where a long line needs more room.
  setFixedSize(sizeHint().expandedTo(QSize(333, 152)));
}

QString TForm6::ProgramFileName() { return QFileInfo(QCoreApplication::applicationFilePath()).fileName(); }

// Without version information, or with no translation listed in it, only the file name appears and
// the other three lines stay blank.
void TForm6::FormCreate(const TVersionInfo* info, const QString& programFile) {
  RzLabel1->setText(programFile);
  setWindowTitle(programFile);
  if (info && !info->fTranslations.empty()) {
    // Only the first listed translation is used; the user's language plays no part.
    const std::uint32_t lang = info->fTranslations.front();
    const struct {
      QLabel* label;
      const char* prefix;
      const char* key;
    } lines[] = {{RzLabel2, QT_TR_NOOP("CompanyName: "), "CompanyName"},
                 {RzLabel3, QT_TR_NOOP("ProductVersion: "), "ProductVersion"},
                 {RzLabel4, QT_TR_NOOP("Copyright: "), "LegalCopyright"}};
    // A missing string leaves its whole line blank, prefix included. The prefix is translated,
    // while the key is a lookup name and must stay as it is.
    for (const auto& l : lines)
      if (const std::string* v = info->Query(TVersionInfo::StringPath(lang, l.key)))
        l.label->setText(tr(l.prefix) + QString::fromStdString(*v));
  }
  Image1->setPixmap(QPixmap(":/Bitmap_1.bmp"));
}
