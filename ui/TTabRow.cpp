#include "ui/TTabRow.h"

#include <QAbstractButton>
#include <QAction>
#include <QPainter>
#include <QStyleOption>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QMenu>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStyle>
#include <QTabBar>
#include <QToolButton>

#include "ui/TAccessible.h"

namespace {

// A tab's text is a mnemonic text: "&" would underline the next letter instead of showing.
QString Escaped(const QString& caption) {
  QString s = caption;
  s.replace(u'&', QStringLiteral("&&"));
  return s;
}

QString Unescaped(const QString& text) {
  QString s;
  s.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == u'&' && i + 1 < text.size()) ++i;
    s += text[i];
  }
  return s;
}

// The close button of a tab, drawn as the style draws a tab's own close button.
class TCloseButton : public QAbstractButton {
 public:
  explicit TCloseButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    resize(sizeHint());
  }
  QSize sizeHint() const override {
    ensurePolished();
    return {style()->pixelMetric(QStyle::PM_TabCloseIndicatorWidth, nullptr, this),
            style()->pixelMetric(QStyle::PM_TabCloseIndicatorHeight, nullptr, this)};
  }

 protected:
  void enterEvent(QEnterEvent* e) override {
    update();
    QAbstractButton::enterEvent(e);
  }
  void leaveEvent(QEvent* e) override {
    update();
    QAbstractButton::leaveEvent(e);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QStyleOption opt;
    opt.initFrom(this);
    opt.state |= QStyle::State_AutoRaise | QStyle::State_Selected;
    if (isEnabled() && underMouse() && !isDown()) opt.state |= QStyle::State_Raised;
    if (isDown()) opt.state |= QStyle::State_Sunken;
    style()->drawPrimitive(QStyle::PE_IndicatorTabClose, &opt, &p, this);
  }
};

}  // namespace

TTabRow::TTabRow(const QString& what, QWidget* parent) : QWidget(parent) {
  fBar = new QTabBar(this);
  fBar->setObjectName("tabs");
  fBar->setAccessibleName(what + " tabs");
  fBar->setExpanding(false);
  fBar->setUsesScrollButtons(true);
  fBar->setElideMode(Qt::ElideNone);
  fBar->setDocumentMode(true);
  fBar->setFocusPolicy(Qt::StrongFocus);
  fBar->setStyleSheet("QTabBar::tab:selected { font-weight: bold; }");
  ReportSelectedTab(fBar);

  fMenu = new QMenu(this);
  fMenuBtn = new QToolButton(this);
  fMenuBtn->setObjectName("tabMenu");
  fMenuBtn->setArrowType(Qt::DownArrow);
  fMenuBtn->setPopupMode(QToolButton::InstantPopup);
  fMenuBtn->setAutoRaise(true);
  fMenuBtn->setMenu(fMenu);
  // The arrow is the button's face; the style's menu mark beside it would show a second one.
  fMenuBtn->setStyleSheet("QToolButton::menu-indicator { image: none; width: 0px; }");
  fMenuBtn->setToolTip("All " + what + " tabs");
  fMenuBtn->setAccessibleName("All " + what + " tabs");
  fMenuBtn->setFocusPolicy(Qt::StrongFocus);
  connect(fMenu, &QMenu::aboutToShow, this, &TTabRow::FillMenu);

  fCloseBtn = new TCloseButton(fBar);
  fCloseBtn->setObjectName("tabClose");
  fCloseBtn->setToolTip("Close (" + QKeySequence(QKeySequence::Close).toString(QKeySequence::NativeText) + ")");
  fCloseBtn->setAccessibleName("Close " + what + " tab");
  fCloseBtn->hide();
  connect(fCloseBtn, &QAbstractButton::clicked, this, [this] {
    if (CloseShown() && fOnClose) fOnClose();
  });
  // The same from the keyboard, while the tab row has the focus.
  auto* closeKey = new QShortcut(QKeySequence::Close, fBar, nullptr, nullptr, Qt::WidgetShortcut);
  connect(closeKey, &QShortcut::activated, this, [this] {
    if (CloseShown() && fOnClose) fOnClose();
  });

  // The row is as tall as a tab that carries the close button, so showing or hiding the button
  // (Run, Stop, a second tab) never moves what lies below.
  fBar->ensurePolished();
  {
    const QSignalBlocker block(fBar);
    fBar->addTab(QStringLiteral("Xg"));
    fBar->setTabButton(0, QTabBar::RightSide, fCloseBtn);
    fBar->setMinimumHeight(fBar->sizeHint().height());
    fBar->setTabButton(0, QTabBar::RightSide, nullptr);
    fBar->removeTab(0);
  }
  fCloseBtn->hide();

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(fBar, 1);
  layout->addWidget(fMenuBtn, 0, Qt::AlignBottom);
  setFocusProxy(fBar);

  connect(fBar, &QTabBar::currentChanged, this, &TTabRow::UserChanged);
}

int TTabRow::Count() const { return fBar->count(); }

QString TTabRow::Caption(int i) const { return Unescaped(fBar->tabText(i)); }

void TTabRow::SetCaption(int i, const QString& caption) {
  if (i < 0 || i >= Count()) return;
  fBar->setTabText(i, Escaped(caption));
}

void TTabRow::Clear() {
  DetachClose();
  const QSignalBlocker block(fBar);
  while (fBar->count()) fBar->removeTab(fBar->count() - 1);
  fSel = -1;
}

int TTabRow::Add(const QString& caption) {
  int i;
  {
    const QSignalBlocker block(fBar);
    i = fBar->addTab(Escaped(caption));
    // The bar selects its first tab by itself; the row's selection stays until Select.
    if (fSel >= 0) fBar->setCurrentIndex(fSel);
  }
  PlaceClose();
  return i;
}

void TTabRow::Select(int i) {
  if (i < 0 || i >= Count() || i == fSel) return;
  fSel = i;
  {
    const QSignalBlocker block(fBar);
    fBar->setCurrentIndex(i);
  }
  PlaceClose();
  RunSteps();
}

void TTabRow::Remove(int i) {
  if (i < 0 || i >= Count()) return;
  DetachClose();
  {
    const QSignalBlocker block(fBar);
    fBar->removeTab(i);
    fSel = Count() == 0 ? -1 : (i > 0 ? i - 1 : 0);
    if (fSel >= 0) fBar->setCurrentIndex(fSel);
  }
  PlaceClose();
  RunSteps();
}

void TTabRow::SetClosable(bool closable) {
  fClosable = closable;
  PlaceClose();
}

void TTabRow::UserChanged(int i) {
  if (i < 0 || i == fSel) return;
  fSel = i;
  PlaceClose();
  RunSteps();
}

void TTabRow::RunSteps() {
  if (fOnChange) fOnChange();
}

void TTabRow::DetachClose() {
  // The bar deletes the buttons of a tab it removes: take ours off first.
  if (fCloseOn >= 0 && fCloseOn < Count()) fBar->setTabButton(fCloseOn, QTabBar::RightSide, nullptr);
  fCloseBtn->hide();
  fCloseOn = -1;
}

void TTabRow::PlaceClose() {
  DetachClose();
  if (fSel < 0 || Count() < 2 || !fClosable) return;
  fBar->setTabButton(fSel, QTabBar::RightSide, fCloseBtn);
  fCloseBtn->show();
  fCloseOn = fSel;
}

void TTabRow::FillMenu() {
  fMenu->clear();
  for (int i = 0; i < Count(); ++i) {
    QAction* a = fMenu->addAction(fBar->tabText(i));
    a->setCheckable(true);
    a->setChecked(i == fSel);
    connect(a, &QAction::triggered, this, [this, i] { Select(i); });
  }
}
