// The dialogs' texts go through the translator, so a Japanese resource module reaches them too.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTranslator>

#include "ui/TForm2.h"
#include "ui/TForm3.h"
#include "ui/TForm4.h"
#include "ui/TForm6.h"
#include "ui/TVersionInfo.h"

namespace {

// Marks every text of the dialogs' own contexts.
class MarkingTranslator : public QTranslator {
 public:
  // The answer depends on context and source alone; disambiguation and plural count are ignored.
  // Other contexts get a null QString, which Qt takes as "no translation", so their source text is
  // shown unmarked.
  QString translate(const char* context, const char* source, const char*, int) const override {
    const QString c(context);
    if (c == "TForm2" || c == "TForm3" || c == "TForm4" || c == "TForm6") return "\xE8\xA8\xB3:" + QString(source);
    return {};
  }
  // The class loads no file, so the base class would report it as empty and installTranslator
  // would return false.
  bool isEmpty() const override { return false; }
};

QString LabelOf(QWidget* dlg, QWidget* field) {
  for (QLabel* l : dlg->findChildren<QLabel*>())
    if (l->buddy() == field) return l->text();
  return "<none>";
}

TEST(DialogTexts, AnInstalledTranslatorReachesEveryDialog) {
  MarkingTranslator tr;
  ASSERT_TRUE(QCoreApplication::installTranslator(&tr));
  const QString m = "\xE8\xA8\xB3:";
  {
    // Each dialog is built after the translator is installed and destroyed before it is removed.
    TForm2 dlg;
    EXPECT_EQ(dlg.windowTitle(), m + "Broker");
    EXPECT_EQ(LabelOf(&dlg, dlg.RzEdit1), m + "Broker Name");
    EXPECT_EQ(dlg.RzPageControl1->tabText(2), m + "Azure");
    EXPECT_EQ(dlg.txtAzureSecretKey->placeholderText(), m + "<Device Secerty key (SAS)>");
    EXPECT_EQ(dlg.fCancel[1]->text(), m + "CANCEL");
  }
  {
    TForm3 dlg;
    EXPECT_EQ(LabelOf(&dlg, dlg.cmbTriger), m + "Tiger");
    EXPECT_EQ(dlg.CheckBox2->text(), m + "Subscribe the first time");
  }
  {
    TForm4 dlg;
    EXPECT_EQ(dlg.windowTitle(), m + "Item");
    EXPECT_EQ(dlg.RzButton3->text(), m + "OK Next");
  }
  {
    TVersionInfo vi;
    vi.fTranslations = {0x040904E4};
    vi.fStrings = {{TVersionInfo::StringPath(0x040904E4, "ProductVersion"), "1.0.0.0"}};
    TForm6 box(nullptr, &vi, "velmora");
    // One mark before the whole line, while the program name in RzLabel1 carries none.
    EXPECT_EQ(box.RzLabel3->text(), m + "ProductVersion: 1.0.0.0");
    EXPECT_EQ(box.RzLabel1->text(), "velmora");
  }
  QCoreApplication::removeTranslator(&tr);
}

}  // namespace
