#pragma once
// The start-up picture of the search window (also its welcome view) and the
// splash screen made from it.

#include <QByteArray>
#include <memory>

class QSplashScreen;

namespace kavrel {

// A 680 x 680 SVG document, carried inside the program.
QByteArray embedded_svg();

// Builds the splash: the picture on a 400 x 400 transparent pixmap, frameless
// and stay-on-top; or, when the SVG does not load, a plain 300 x 200 text
// splash. The caller shows it; centre_splash() places it over the primary
// screen once it is shown and sized.
std::unique_ptr<QSplashScreen> make_splash(const QByteArray& svg);
void centre_splash(QSplashScreen* splash);

}  // namespace kavrel
