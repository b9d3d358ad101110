/*
 * Builds the application style sheet from the colour tokens and keeps the one picture it needs on
 * disk. get_stylesheet first has the check mark written if its name is free, then puts the file's
 * path into the sheet. checkbox_check_path supplies that path to both steps, so the written and
 * the referenced name agree. The writing differs by platform, but both variants leave an existing
 * file untouched.
 */
#include "gui/theme.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace kavrel::theme {
namespace {

// 16 x 16 RGBA: a white anti-aliased check mark on transparency.
constexpr char CHECK_PNG_BASE64[] =
    "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8/9hAAAAd0lEQVR42mP4//8/AyWYYcgZIAHEFVCaZAN4gPj4fwioIMeA1VDN98l"
    "xQTtU82cg1sAVBhj+g+IUqObfQOyCLxAroAqvIxniAtX4H2oQ3liQgGqGGeIAdfJ/qBeIikZkQ2BgNanpANmQ49DoIzkh4QrQYZAXMD"
    "AAkwcbMsdPxjEAAAAASUVORK5CYII=";

#ifndef _WIN32
// The temporary directory is shared with other users, so the picture is
// written to a private unique file first and then hard-linked under its final
// name: link() never follows or replaces what stands there, and the final name
// never shows a half-written file.
bool write_exclusively(const QString& target, const QByteArray& bytes) {
  // The private file sits beside the target because a hard link cannot cross file systems. mkstemp
  // overwrites the six X in place, so afterwards pattern holds the real name that link and unlink
  // need.
  QByteArray pattern = QFile::encodeName(target) + ".XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd < 0) return false;
  bool ok = true;
  const char* p = bytes.constData();
  qsizetype left = bytes.size();
  // write() may take fewer bytes than asked, so the loop carries on from where it stopped; an
  // error or a zero result ends the attempt.
  while (left > 0) {
    ssize_t n = ::write(fd, p, static_cast<size_t>(left));
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= n;
  }
  // mkstemp creates the file for its owner alone; the mode is widened so that other users'
  // programs can read the shared picture.
  if (::fchmod(fd, 0644) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  // The final name appears only if each earlier step, close() included, succeeded. Removing the
  // private name then drops one of two names and leaves the contents in place; after a failure it
  // clears away the leftover.
  if (ok) ok = ::link(pattern.constData(), QFile::encodeName(target).constData()) == 0;
  ::unlink(pattern.constData());
  return ok;
}
#else
// NewOnly makes opening fail when the name is taken. After a short write the file is removed,
// since a later ensure_checkbox_check_file would accept it merely because it exists.
bool write_exclusively(const QString& target, const QByteArray& bytes) {
  QFile file(target);
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return false;
  bool ok = file.write(bytes) == bytes.size();
  file.close();
  if (!ok) file.remove();
  return ok;
}
#endif

}  // namespace

// The path ends up inside url() in the style sheet, where a backslash would start an escape; hence
// the forward slashes.
QString checkbox_check_path() {
  return QDir::fromNativeSeparators(QDir(QDir::tempPath()).absoluteFilePath(CHECKBOX_CHECK_FILE_NAME));
}

bool ensure_checkbox_check_file() {
  const QString path = checkbox_check_path();
  // A dangling link also counts as "exists": it is left alone, not followed.
  QFileInfo info(path);
  // exists() follows links and isSymLink() does not, so a dangling link gives false and true: the
  // function returns false without writing.
  if (info.exists() || info.isSymLink()) return info.exists();
  if (write_exclusively(path, QByteArray::fromBase64(CHECK_PNG_BASE64))) return true;
  // The static call asks the file system afresh, while info may still hold the answer from before
  // the write.
  return QFileInfo::exists(path);  // another process may have won the race
}

QString get_stylesheet() {
  ensure_checkbox_check_file();
  const QString check = checkbox_check_path();
  // Each arg() call fills the lowest markers left: the first takes %1 to %9, the second %10 to
  // %14, so the values must stay in marker order. The picture's path, %13, goes in with the last
  // call, so a per cent sign in it is not read as a marker.
  return QString(R"(
QMainWindow, QDialog {
    background-color: %1;
}
QWidget {
    background-color: %2;
    color: %3;
    font-size: 12px;
}
QLabel {
    color: %3;
    background-color: transparent;
}
QLineEdit {
    background-color: %4;
    color: %3;
    border: 1px solid %5;
    border-radius: 8px;
    padding: 6px 8px;
    selection-background-color: %6;
}
QLineEdit:focus {
    border: 1px solid %6;
}
QComboBox {
    background-color: %4;
    color: %3;
    border: 1px solid %5;
    border-radius: 8px;
    padding: 5px 8px;
}
QComboBox::drop-down {
    border: none;
}
QComboBox::down-arrow {
    image: none;
    width: 0px;
    height: 0px;
    border-left: 5px solid transparent;
    border-right: 5px solid transparent;
    border-top: 5px solid %7;
    margin-right: 8px;
}
QComboBox QAbstractItemView {
    background-color: %8;
    color: %3;
    selection-background-color: %6;
    border: 1px solid %5;
}
QPushButton {
    background-color: %9;
    color: %3;
    border: none;
    border-radius: 8px;
    padding: 8px 16px;
    font-weight: bold;
}
QPushButton:hover {
    background-color: %10;
}
QPushButton:pressed {
    background-color: %6;
}
QPushButton:default {
    background-color: %6;
}
QTreeWidget {
    background-color: %2;
    color: %3;
    border: 1px solid %5;
    border-radius: 8px;
    alternate-background-color: %11;
    outline: none;
}
QTreeWidget::item {
    padding: 6px;
    border-bottom: 1px solid %12;
}
QTreeWidget::item:selected {
    background-color: %6;
    color: %3;
}
QTreeWidget::item:hover {
    background-color: %8;
}
QHeaderView::section {
    background-color: %8;
    color: %7;
    padding: 6px;
    font-weight: bold;
    border: none;
    border-bottom: 1px solid %5;
}
QHeaderView::section:hover {
    background-color: %11;
}
QScrollBar:vertical, QScrollBar:horizontal {
    background-color: %2;
    width: 12px;
    height: 12px;
    border-radius: 6px;
    margin: 0px;
}
QScrollBar::handle:vertical, QScrollBar::handle:horizontal {
    background-color: %9;
    min-height: 30px;
    min-width: 30px;
    border-radius: 6px;
}
QScrollBar::handle:vertical:hover, QScrollBar::handle:horizontal:hover {
    background-color: %10;
}
QScrollBar::add-line, QScrollBar::sub-line {
    width: 0px;
    height: 0px;
}
QStatusBar {
    background-color: %8;
    color: %7;
    border-top: 1px solid %5;
}
QCheckBox {
    color: %3;
    background-color: transparent;
    spacing: 8px;
}
QCheckBox::indicator {
    width: 16px;
    height: 16px;
    border-radius: 4px;
    border: 1.5px solid %7;
    background-color: %4;
}
QCheckBox::indicator:hover {
    border-color: %6;
}
QCheckBox::indicator:checked {
    background-color: %6;
    border-color: %6;
    image: url(%13);
}
QCheckBox::indicator:checked:hover {
    background-color: %14;
    border-color: %14;
}
QCheckBox::indicator:disabled {
    border-color: %5;
    background-color: %2;
}
)")
      .arg(BG_APP, BG_BASE, TEXT_PRIMARY, BG_INPUT, BORDER_CARD, ACCENT_PRIMARY, TEXT_SECONDARY, BG_ELEVATED,
           ACCENT_MUTED)
      .arg(ACCENT_MUTED_H, BG_OVERLAY, BORDER_SUBTLE, check, ACCENT_HOVER);
}

}  // namespace kavrel::theme
