/*
 * Draws the program's icons in code with QPainter. Each public function hands a paint routine for
 * a 32 x 32 canvas to Painted, which runs it once per pixel size and gathers the pixmaps in one
 * QIcon. The result sits in a function-local static, so the painting happens on the first call and
 * later calls return a copy of that icon. QPixmap needs a QGuiApplication, so the first call must
 * come after that object exists.
 */
#include "ui/TIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <functional>

namespace {

// One picture painted on a 32 x 32 canvas at the sizes toolbars, menus and trays ask for.
QIcon Painted(const std::function<void(QPainter&)>& paint, QIcon icon = {}, QIcon::State state = QIcon::Off) {
  for (int size : {16, 24, 32, 48, 64}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // Scaling the painter lets the paint routines keep to canvas units: at size 16 the factor is
    // 0.5 and a 1.5 wide pen comes out 0.75 pixels wide, at size 64 it is 3.
    p.scale(size / 32.0, size / 32.0);
    paint(p);
    // Painting has to end before the pixmap is handed on, while no painter is active on it.
    p.end();
    icon.addPixmap(pm, QIcon::Normal, state);
  }
  return icon;
}

void Cloud(QPainter& p, const QColor& fill) {
  QPainterPath path;
  path.addEllipse(QRectF(4, 12, 12, 12));
  path.addEllipse(QRectF(10, 6, 14, 14));
  path.addEllipse(QRectF(18, 12, 11, 11));
  path.addRoundedRect(QRectF(8, 16, 18, 8), 3, 3);
  p.setPen(QPen(QColor(40, 80, 140), 1.5));
  p.setBrush(fill);
  p.drawPath(path.simplified());
}

}  // namespace

QIcon VelmoraIcon() {
  static const QIcon icon = Painted([](QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(22, 96, 160));
    p.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);
    // a gateway: two nodes joined through a bar
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(5, 12, 8, 8));
    p.drawEllipse(QRectF(19, 12, 8, 8));
    p.drawRect(QRectF(12, 15, 8, 2));
    p.setBrush(QColor(255, 190, 60));
    p.drawEllipse(QRectF(13, 4, 6, 6));
    p.drawEllipse(QRectF(13, 22, 6, 6));
  });
  return icon;
}

QIcon AddBrokerIcon() {
  static const QIcon icon = Painted([](QPainter& p) {
    p.setPen(QPen(QColor(60, 60, 60), 1.5));
    p.setBrush(QColor(210, 225, 240));
    p.drawRoundedRect(QRectF(3, 5, 18, 22), 2, 2);
    p.drawLine(QPointF(6, 11), QPointF(18, 11));
    p.drawLine(QPointF(6, 16), QPointF(18, 16));
    p.setPen(QPen(QColor(20, 140, 40), 4, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(QPointF(24, 14), QPointF(24, 30));
    p.drawLine(QPointF(16, 22), QPointF(32, 22));
  });
  return icon;
}

QIcon CloudUpIcon() {
  static const QIcon icon = [] {
    QIcon i = Painted(
        [](QPainter& p) {
          Cloud(p, QColor(200, 225, 250));
          p.setPen(QPen(QColor(20, 110, 40), 3, Qt::SolidLine, Qt::RoundCap));
          p.drawLine(QPointF(16, 27), QPointF(16, 13));
          p.drawLine(QPointF(11, 18), QPointF(16, 13));
          p.drawLine(QPointF(21, 18), QPointF(16, 13));
        },
        {}, QIcon::Off);
    // Starts from the icon that already holds the Off pixmaps and adds the On ones, so a checkable
    // button switches pictures by itself.
    return Painted(
        [](QPainter& p) {
          Cloud(p, QColor(225, 225, 225));
          p.setPen(QPen(QColor(200, 30, 30), 3, Qt::SolidLine, Qt::RoundCap));
          p.drawLine(QPointF(7, 7), QPointF(27, 27));
        },
        i, QIcon::On);
  }();
  return icon;
}

QIcon MonitorIcon() {
  static const QIcon icon = Painted([](QPainter& p) {
    p.setPen(QPen(QColor(60, 60, 60), 1.5));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(3, 4, 26, 20));
    p.setBrush(QColor(22, 96, 160));
    p.drawRect(QRectF(3, 4, 26, 4));
    p.setPen(QPen(QColor(90, 90, 90), 1.5));
    for (int y : {12, 16, 20}) p.drawLine(QPointF(6, y), QPointF(y == 16 ? 20 : 26, y));
    p.setPen(QPen(QColor(60, 60, 60), 2));
    p.drawLine(QPointF(16, 24), QPointF(16, 28));
    p.drawLine(QPointF(10, 28), QPointF(22, 28));
  });
  return icon;
}
