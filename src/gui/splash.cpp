/*
 * Puts the start-up picture together as SVG text and turns such text into a splash window. The
 * picture is a fixed head, six generated document icons and a fixed tail, joined once and then
 * handed out by embedded_svg. make_splash does not fetch it: the caller passes SVG in, and text
 * the renderer rejects leads to a plain window with a message. centre_splash works from the
 * window's current size, so it belongs after make_splash, which fixes that size.
 */
#include "gui/splash.h"

#include <QColor>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSplashScreen>
#include <QSvgRenderer>
#include <string>
#include <utility>

namespace kavrel {

namespace {

// The picture up to its six document icons, and from their end on.
constexpr char SVG_HEAD[] = R"SVG(<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="680" height="680" viewBox="0 0 680 680">
  <rect x="0" y="0" width="680" height="680" rx="100" ry="100" fill="#080920"/>

  <!-- orbits -->
  <circle cx="340" cy="265" r="268" fill="none" stroke="#2a3a6a" stroke-width="1.5" stroke-dasharray="6 8"/>
  <circle cx="340" cy="265" r="190" fill="none" stroke="#2a3a6a" stroke-width="1.5" stroke-dasharray="4 7"/>

  <!-- threads from the hub to the documents -->
  <g fill="none" stroke="#f5c36d" stroke-width="2" stroke-linecap="round">
    <path d="M340 265 Q230 170 156 160" stroke-width="3"/>
    <g stroke-dasharray="5 6" stroke-opacity="0.55">
      <path d="M340 265 Q450 170 524 160"/>
      <path d="M340 265 Q210 290 116 290"/>
      <path d="M340 265 Q470 290 564 290"/>
      <path d="M340 265 Q250 380 176 400"/>
      <path d="M340 265 Q430 380 504 400"/>
    </g>
  </g>

  <!-- documents -->
  <g font-family="sans-serif" font-size="13" text-anchor="middle">
)SVG";
// Begins by closing the group that SVG_HEAD leaves open, so the icons in between inherit its font
// and centred text. The parts form valid XML only when joined in this order.
constexpr char SVG_TAIL[] = R"SVG(  </g>

  <!-- compass -->
  <circle cx="340" cy="265" r="70" fill="none" stroke="#f5c36d" stroke-width="6" stroke-opacity="0.10"/>
  <circle cx="340" cy="265" r="60" fill="none" stroke="#f5c36d" stroke-width="4" stroke-opacity="0.16"/>
  <circle cx="340" cy="265" r="158" fill="none" stroke="#3b5bdb" stroke-width="3"/>
  <circle cx="340" cy="265" r="132" fill="none" stroke="#4c6ef5" stroke-width="2" stroke-opacity="0.5"/>
  <g stroke="#6685e8" stroke-linecap="round">
    <g stroke-width="3">
      <line x1="340" y1="107" x2="340" y2="127"/>
      <line x1="340" y1="403" x2="340" y2="423"/>
      <line x1="182" y1="265" x2="202" y2="265"/>
      <line x1="478" y1="265" x2="498" y2="265"/>
    </g>
    <g stroke-width="2" transform="rotate(45 340 265)">
      <line x1="340" y1="109" x2="340" y2="121"/>
      <line x1="340" y1="409" x2="340" y2="421"/>
      <line x1="184" y1="265" x2="196" y2="265"/>
      <line x1="484" y1="265" x2="496" y2="265"/>
    </g>
  </g>
  <g font-family="sans-serif" font-size="12" fill="#6685e8" text-anchor="middle" font-weight="bold">
    <text x="340" y="148">N</text>
    <text x="340" y="392">S</text>
    <text x="218" y="269">W</text>
    <text x="462" y="269">E</text>
  </g>
  <g transform="rotate(-40 340 265)">
    <polygon points="340,165 354,265 326,265" fill="#f5c36d"/>
    <polygon points="340,365 354,265 326,265" fill="#3b5bdb"/>
  </g>
  <circle cx="340" cy="265" r="13" fill="#f5c36d"/>
  <circle cx="340" cy="265" r="5" fill="#111827"/>

  <!-- sparkles -->
  <g fill="#f5c36d">
    <path d="M250 92 L253 101 L262 104 L253 107 L250 116 L247 107 L238 104 L247 101 Z"/>
    <path d="M448 70 L450 77 L457 79 L450 81 L448 88 L446 81 L439 79 L446 77 Z"/>
    <path d="M470 438 L472.5 445.5 L480 448 L472.5 450.5 L470 458 L467.5 450.5 L460 448 L467.5 445.5 Z"/>
    <path d="M204 446 L206 452 L212 454 L206 456 L204 462 L202 456 L196 454 L202 452 Z"/>
  </g>

  <!-- word mark and tagline -->
  <text x="340" y="554" font-family="sans-serif" font-size="54" font-weight="300" fill="#e8eeff" letter-spacing="7.56" text-anchor="middle">Kavrel</text>
  <text x="340" y="596" font-family="sans-serif" font-size="22" fill="#8faee0" text-anchor="middle">Find every document, privately</text>
</svg>
)SVG";

// x and y place the icon's top left corner on the 680 x 680 canvas. The threads in SVG_HEAD end on
// the icons' edges, so moving an icon means changing its path too: "report" at 64, 106 is 92 wide
// and 108 high, and its thread ends at 156, 160, the middle of its right edge. The label goes into
// the markup unescaped, so it must be valid XML text.
struct DocumentIcon {
  int x, y;
  const char* label;
};

// One document icon, 92 x 108: folded corner, three text lines and a tag pill.
std::string document_icon(const DocumentIcon& icon, bool highlighted) {
  const char* fill = highlighted ? "#2a3f7e" : "#1e2d5a";
  const char* outline = highlighted ? "#f5c36d" : "#3b5bdb";
  const char* outline_width = highlighted ? "2.5" : "2";
  const char* lines = highlighted ? "#8faee0" : "#3b5bdb";
  const char* pill = highlighted ? "#f5c36d" : "#3b5bdb";
  // Holds whole attributes, not just a colour, because the highlighted label also changes its
  // weight.
  const char* label = highlighted ? R"(fill="#080920" font-weight="bold")" : R"(fill="#e8eeff")";
  std::string out =
      "    <g transform=\"translate(" + std::to_string(icon.x) + " " + std::to_string(icon.y) + ")\">\n";
  // The leading std::string makes the + operators join text; two bare char pointers cannot be
  // added. The body comes first because SVG paints later elements over earlier ones.
  out += std::string(
             "      <path d=\"M8 0 H68 L92 24 V100 Q92 108 84 108 H8 Q0 108 0 100 V8 Q0 0 8 0 Z\" fill=\"") +
         fill + "\" stroke=\"" + outline + "\" stroke-width=\"" + outline_width + "\"/>\n";
  out += std::string("      <path d=\"M68 0 V24 H92\" fill=\"none\" stroke=\"") + outline +
         "\" stroke-width=\"2\"/>\n";
  // Each pair is a line's top and width: the tops lie 13 apart, and the widest line runs from 14
  // to 72, inside the 92 wide page.
  for (const auto& [y, width] : {std::pair{34, 58}, std::pair{47, 46}, std::pair{60, 54}})
    out += "      <rect x=\"14\" y=\"" + std::to_string(y) + "\" width=\"" + std::to_string(width) +
           "\" height=\"5\" rx=\"2.5\" fill=\"" + lines + "\"/>\n";
  out += std::string("      <rect x=\"14\" y=\"78\" width=\"64\" height=\"20\" rx=\"10\" fill=\"") + pill +
         "\"/>\n";
  // 46 is half the icon's width; the surrounding group's middle anchor centres the label there,
  // which is also the centre of the pill spanning 14 to 78.
  out += std::string("      <text x=\"46\" y=\"92.5\" ") + label + ">" + icon.label + "</text>\n";
  out += "    </g>\n";
  return out;
}

std::string build_svg() {
  // The first icon, "report", is the highlighted one.
  static const DocumentIcon icons[] = {{64, 106, "report"},   {524, 106, "design"}, {24, 236, "code"},
                                       {564, 236, "invoice"}, {84, 372, "notes"},   {504, 372, "photo"}};
  std::string svg = SVG_HEAD;
  // The address test holds for the first element alone and relies on the loop taking references;
  // with copies no icon would match.
  for (const DocumentIcon& icon : icons) svg += document_icon(icon, &icon == icons);
  return svg + SVG_TAIL;
}

}  // namespace

QByteArray embedded_svg() {
  static const QByteArray svg = QByteArray::fromStdString(build_svg());
  return svg;
}

std::unique_ptr<QSplashScreen> make_splash(const QByteArray& svg) {
  QSvgRenderer renderer(svg);
  if (renderer.isValid()) {
    QPixmap pixmap(400, 400);
    // A new pixmap's contents are undefined; clearing them keeps the area outside the picture's
    // rounded corners transparent.
    pixmap.fill(Qt::transparent);
    {
      // The inner scope ends the painter before the pixmap is handed to the splash. render()
      // scales the picture to the whole pixmap, 680 units to 400 pixels.
      QPainter painter(&pixmap);
      renderer.render(&painter);
    }
    auto splash = std::make_unique<QSplashScreen>(pixmap, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    splash->setFixedSize(400, 400);
    return splash;
  }
  QPixmap blank(300, 200);
  blank.fill(QColor("#080920"));
  auto splash = std::make_unique<QSplashScreen>(blank, Qt::WindowStaysOnTopHint);
  // The default splash is frameless; this one keeps the normal frame.
  splash->setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint);
  splash->setFixedSize(300, 200);
  splash->showMessage("File Indexer\nStarting...", Qt::AlignCenter, Qt::white);
  return splash;
}

void centre_splash(QSplashScreen* splash) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen || !splash) return;
  const QRect geometry = screen->geometry();
  // Integer division rounding down, also for odd sizes.
  auto floor_half = [](int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
  // The screen's own offset is added because the primary screen need not start at 0, 0. On a 1920
  // wide screen a 400 wide splash is moved in by 760; were the splash 101 larger than the screen,
  // the result would be -51, where plain division gives -50.
  splash->move(geometry.left() + floor_half(geometry.width() - splash->width()),
               geometry.top() + floor_half(geometry.height() - splash->height()));
}

}  // namespace kavrel
