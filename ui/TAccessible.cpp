/*
 * Gives Qt's accessibility layer custom interfaces for marked buttons and tab bars. The two public
 * functions set a dynamic property on the widget; Factory, installed once for the process, reads
 * it and builds a TClickingButton or a TTabBar, and returns null for other objects so that Qt uses
 * its own interfaces. TTabBar makes a TTab for a position when asked and keeps its id in fTabs
 * until the bar's interface is destroyed.
 */
#include "ui/TAccessible.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QTabBar>
#include <QVariant>
#include <QWindow>
#include <vector>

namespace {

constexpr const char* kProperty = "velmoraClickOnAccessibleAction";

class TClickingButton : public QAccessibleWidget {
 public:
  explicit TClickingButton(QAbstractButton* b) : QAccessibleWidget(b, QAccessible::Button) {}

  QString text(QAccessible::Text t) const override {
    QString s = QAccessibleWidget::text(t);
    // A name found by the base class wins; then comes the button's text, then its tooltip, so a
    // button with only an icon still has a name.
    if (t == QAccessible::Name && s.isEmpty()) s = Button()->text().isEmpty() ? Button()->toolTip() : Button()->text();
    return s;
  }
  QAccessible::State state() const override {
    QAccessible::State st = QAccessibleWidget::state();
    st.checkable = Button()->isCheckable();
    st.checked = Button()->isChecked();
    st.pressed = Button()->isDown();
    return st;
  }
  QStringList actionNames() const override {
    QStringList names;
    if (widget()->isEnabled()) names << pressAction() << toggleAction();
    return names + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& name) override {
    if (name == pressAction() || name == toggleAction()) {
      // Checked again here, because the button may have been disabled since the action names were
      // listed. click() flips a checkable button and emits clicked, as the mouse does.
      if (widget()->isEnabled()) Button()->click();
      return;
    }
    QAccessibleWidget::doAction(name);
  }

 private:
  QAbstractButton* Button() const { return static_cast<QAbstractButton*>(object()); }
};

constexpr const char* kTabProperty = "velmoraReportSelectedTab";

QString StripAmp(QString s) {
  // A tab's text is a mnemonic text: "&&" is one "&", a single "&" marks the next letter.
  QString out;
  out.reserve(s.size());
  for (qsizetype i = 0; i < s.size(); ++i) {
    // "&Run" becomes "Run" and "A&&B" becomes "A&B", since the character after the skipped "&" is
    // copied unseen. An "&" at the very end has nothing to mark and is kept.
    if (s[i] == u'&' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// One tab of a tab bar; tabs are no objects, so the interface holds the bar and the position.
class TTab : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  TTab(QTabBar* bar, int index) : fBar(bar), fIndex(index) {}

  // fBar turns null when the bar is destroyed, and the position can fall past the end when tabs
  // are removed. After a removal the interface describes whichever tab now stands at fIndex.
  bool isValid() const override { return fBar && fIndex < fBar->count(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return fBar ? fBar->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(fBar.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* focusChild() const override { return nullptr; }
  QString text(QAccessible::Text t) const override {
    if (!isValid()) return {};
    if (t == QAccessible::Name) {
      const QString name = fBar->accessibleTabName(fIndex);
      return name.isEmpty() ? StripAmp(fBar->tabText(fIndex)) : name;
    }
    if (t == QAccessible::Description) return fBar->tabToolTip(fIndex);
    return {};
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (!isValid()) return {};
    const QRect r = fBar->tabRect(fIndex);
    // tabRect is relative to the bar, while accessibility rectangles are in screen coordinates.
    return QRect(fBar->mapToGlobal(r.topLeft()), r.size());
  }
  QAccessible::Role role() const override { return QAccessible::PageTab; }
  QAccessible::State state() const override {
    QAccessible::State st;
    if (!isValid()) {
      st.invalid = true;
      return st;
    }
    st.selectable = true;
    st.focusable = true;
    st.selected = fIndex == fBar->currentIndex();
    st.focused = st.selected && fBar->hasFocus();
    st.disabled = !fBar->isEnabled() || !fBar->isTabEnabled(fIndex);
    st.invisible = !fBar->isVisible() || !fBar->isTabVisible(fIndex);
    return st;
  }
  void* interface_cast(QAccessible::InterfaceType t) override {
    // Qt reaches the actions only through this cast; without it Press on a tab could not be found.
    return t == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction() && isValid() && fBar->isEnabled()) fBar->setCurrentIndex(fIndex);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  QPointer<QTabBar> fBar;
  int fIndex;
};

class TTabBar : public QAccessibleWidget {
 public:
  explicit TTabBar(QTabBar* bar) : QAccessibleWidget(bar, QAccessible::PageTabList) {}
  ~TTabBar() override {
    // Registered interfaces stay in Qt's table until deleted by id, and a tab has no QObject whose
    // end would remove them.
    for (QAccessible::Id id : fTabs)
      if (id) QAccessible::deleteAccessibleInterface(id);
  }
  int childCount() const override { return Bar()->count(); }
  QAccessibleInterface* child(int i) const override {
    if (i < 0 || i >= Bar()->count()) return nullptr;
    // Asking for tab 3 first grows the list to four entries, where 0 means not made yet. Later
    // calls reuse the id, so the same tab position keeps the same interface.
    if (static_cast<size_t>(i) >= fTabs.size()) fTabs.resize(static_cast<size_t>(i) + 1, 0);
    QAccessible::Id& id = fTabs[static_cast<size_t>(i)];
    if (!id) id = QAccessible::registerAccessibleInterface(new TTab(Bar(), i));
    return QAccessible::accessibleInterface(id);
  }
  int indexOfChild(const QAccessibleInterface* c) const override {
    for (size_t i = 0; i < fTabs.size(); ++i)
      if (fTabs[i] && QAccessible::accessibleInterface(fTabs[i]) == c) return static_cast<int>(i);
    return -1;
  }
  QAccessibleInterface* focusChild() const override {
    return Bar()->hasFocus() ? child(Bar()->currentIndex()) : nullptr;
  }

 private:
  QTabBar* Bar() const { return static_cast<QTabBar*>(object()); }
  // Mutable because child() is const in Qt's interface but fills this list on demand.
  mutable std::vector<QAccessible::Id> fTabs;
};

QAccessibleInterface* Factory(const QString&, QObject* object) {
  if (!object || !object->isWidgetType()) return nullptr;
  // An object without the property gives an invalid QVariant, whose toBool() is false, so unmarked
  // widgets fall through to null.
  if (object->property(kProperty).toBool())
    if (auto* b = qobject_cast<QAbstractButton*>(object)) return new TClickingButton(b);
  if (object->property(kTabProperty).toBool())
    if (auto* bar = qobject_cast<QTabBar*>(object)) return new TTabBar(bar);
  return nullptr;
}

void InstallFactory() {
  // The initialiser of a local static runs once, so marking many widgets still installs a single
  // factory.
  static const bool installed = [] {
    QAccessible::installFactory(Factory);
    return true;
  }();
  (void)installed;
}

// Qt may have made and kept an object's interface before the mark (it does so when the object
// reports a change while assistive technology listens): drop it, so the next look asks the
// factory again.
void Renew(QObject* object) {
  // The query makes an interface when none was kept; that one is dropped again too.
  if (QAccessibleInterface* old = QAccessible::queryAccessibleInterface(object))
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(old));
}

}  // namespace

void ClickOnAccessibleAction(QAbstractButton* button) {
  InstallFactory();
  button->setProperty(kProperty, true);
  Renew(button);
}

void ReportSelectedTab(QTabBar* bar) {
  InstallFactory();
  bar->setProperty(kTabProperty, true);
  Renew(bar);
  // Tell a listening screen reader when the selection moves.
  QObject::connect(bar, &QTabBar::currentChanged, bar, [bar](int i) {
    // The index is -1 when the last tab has gone, and then there is no child to report.
    if (!QAccessible::isActive() || i < 0) return;
    QAccessibleEvent ev(bar, QAccessible::Selection);
    // The event names the bar and a child position, which leads to the tab through TTabBar::child.
    ev.setChild(i);
    QAccessible::updateAccessibility(&ev);
  });
}
