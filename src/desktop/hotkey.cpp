/*
 * Follows the keyboard through the X RECORD extension and runs an action once a configured
 * combination is held down. The listener turns each event's keycode into a key and passes it to
 * the handlers; GlobalHotkey folds left and right modifiers together, keeps the set of held keys
 * and compares it with the target parsed from the text. Its state is shared under one mutex.
 * Stopping a listener joins its thread, and that thread may be waiting for the mutex inside a
 * handler, so the listener is moved out under the lock and destroyed after it is released.
 */
#include "desktop/hotkey.h"

#include <poll.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/text.h"
#include "common/utf8.h"

namespace kavrel {

namespace {

// Yields the side-less names that normalise() produces, because a target key matches a reported
// one only when both kind and name are equal; "cmd" and "win" therefore become "super".
HotkeyKey key_for_part(const std::string& part) {
  static const std::set<std::string> plain_names = {"ctrl", "shift", "alt", "space", "enter", "tab", "esc"};
  if (plain_names.count(part)) return HotkeyKey::named(part);
  if (part == "super" || part == "cmd" || part == "win") return HotkeyKey::named("super");
  for (int n = 1; n <= 12; ++n) {
    if (part == fmt::format("f{}", n)) return HotkeyKey::named(part);
  }
  return HotkeyKey::character(part);
}

// ---- X11 RECORD hook ---------------------------------------------------------

std::string utf8_of(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}


// Named keys by their unshifted keysym; everything printable becomes the
// character it types without modifiers, so that ctrl+shift+k reports "k".
HotkeyKey key_from_keysym(KeySym sym) {
  switch (sym) {
    case XK_Control_L:
      return HotkeyKey::named("ctrl_l");
    case XK_Control_R:
      return HotkeyKey::named("ctrl_r");
    case XK_Shift_L:
      return HotkeyKey::named("shift_l");
    case XK_Shift_R:
      return HotkeyKey::named("shift_r");
    case XK_Alt_L:
    case XK_Meta_L:
      return HotkeyKey::named("alt_l");
    case XK_Alt_R:
    case XK_Meta_R:
      return HotkeyKey::named("alt_r");
    case XK_ISO_Level3_Shift:
      return HotkeyKey::named("alt_gr");
    case XK_Super_L:
      return HotkeyKey::named("super_l");
    case XK_Super_R:
      return HotkeyKey::named("super_r");
    case XK_space:
      return HotkeyKey::named("space");
    case XK_Return:
    case XK_KP_Enter:
      return HotkeyKey::named("enter");
    case XK_Tab:
    case XK_ISO_Left_Tab:
      return HotkeyKey::named("tab");
    case XK_Escape:
      return HotkeyKey::named("esc");
    default:
      break;
  }
  // Function keysyms are consecutive: XK_F9 is XK_F1 + 8 and gives "f9".
  if (sym >= XK_F1 && sym <= XK_F35) return HotkeyKey::named(fmt::format("f{}", sym - XK_F1 + 1));
  // In these ranges a keysym equals its Latin-1 code point, so 0x6b is "k".
  if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff)) {
    return HotkeyKey::character(utf8_of(static_cast<char32_t>(sym)));
  }
  // Other characters have keysyms of 0x01000000 plus the code point: 0x010020ac stands for U+20AC.
  if (sym >= 0x01000100 && sym <= 0x0110ffff)
    return HotkeyKey::character(utf8_of(static_cast<char32_t>(sym - 0x01000000)));
  // Keeps the remaining keys apart in the pressed set; no part of a hotkey text parses to such a
  // name.
  return HotkeyKey::named(fmt::format("keysym_{:x}", static_cast<unsigned long>(sym)));
}

// Lets the handles close their connections even when the listener's constructor throws halfway.
struct DisplayCloser {
  void operator()(Display* display) const {
    if (display) XCloseDisplay(display);
  }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// Uses two connections: data_ is taken up by the stream of recorded events, while control_ creates
// and ends the context and serves the keysym lookups. Once the constructor returns, the thread is
// running and the handlers may be called on it.
class X11RecordListener : public KeyboardListener {
 public:
  X11RecordListener(KeyHandler on_press, KeyHandler on_release)
      : on_press_(std::move(on_press)), on_release_(std::move(on_release)) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* session = std::getenv("XDG_SESSION_TYPE");
    // Tested before DISPLAY, which is often set in a Wayland session too, for XWayland; a hook
    // there would miss keys typed into native Wayland windows.
    if ((wayland && *wayland) || (session && std::string(session) == "wayland")) {
      throw HotkeyError("global keyboard hooks are not available in a Wayland session");
    }
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) throw HotkeyError("no graphical display (DISPLAY is not set)");
    control_.reset(XOpenDisplay(name));
    data_.reset(XOpenDisplay(name));
    if (!control_ || !data_) throw HotkeyError(fmt::format("cannot open X display '{}'", name));
    int major = 0;
    int minor = 0;
    if (!XRecordQueryVersion(control_.get(), &major, &minor)) {
      throw HotkeyError("the X server has no RECORD extension");
    }
    XRecordRange* range = XRecordAllocRange();
    if (!range) throw HotkeyError("out of memory for the RECORD range");
    // KeyPress and KeyRelease are neighbouring event codes (2 and 3), so this range records
    // exactly these two.
    range->device_events.first = KeyPress;
    range->device_events.last = KeyRelease;
    XRecordClientSpec clients = XRecordAllClients;
    context_ = XRecordCreateContext(control_.get(), 0, &clients, 1, &range, 1);
    XFree(range);
    if (!context_) throw HotkeyError("cannot create a RECORD context");
    // Requests on two connections have no fixed order, so the server must have created the context
    // before data_ refers to it.
    XSync(control_.get(), False);
    if (!XRecordEnableContextAsync(data_.get(), context_, &X11RecordListener::on_record,
                                   reinterpret_cast<XPointer>(this))) {
      // The destructor does not run for a constructor that throws, so the context has to be freed
      // by hand here and in the next failure branch.
      XRecordFreeContext(control_.get(), context_);
      throw HotkeyError("cannot enable the RECORD context");
    }
    if (pipe(wake_) != 0) {
      XRecordFreeContext(control_.get(), context_);
      throw HotkeyError("cannot create the listener's wake pipe");
    }
    thread_ = std::thread([this] { loop(); });
  }

  ~X11RecordListener() override {
    const char byte = 1;
    // The byte makes the pipe readable, which ends the poll in loop() without waiting for its
    // timeout.
    [[maybe_unused]] auto written = write(wake_[1], &byte, 1);
    // The join comes before the calls below because loop() looks up keysyms on control_ until it
    // ends.
    if (thread_.joinable()) thread_.join();
    XRecordDisableContext(control_.get(), context_);
    XRecordFreeContext(control_.get(), context_);
    XSync(control_.get(), False);
    close(wake_[0]);
    close(wake_[1]);
  }

 private:
  // The listener's thread: the only user of data_ and, while it runs, of control_.
  void loop() {
    const int x_fd = ConnectionNumber(data_.get());
    while (true) {
      // Runs before each poll, since Xlib may already have read replies into its own queue, where
      // poll on the socket cannot see them.
      XRecordProcessReplies(data_.get());
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // The timeout brings the loop back to the replies twice a second even when the socket is
      // quiet; an interrupted poll just starts another turn.
      if (poll(fds, 2, 500) < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
    }
  }

  static void on_record(XPointer closure, XRecordInterceptData* data) {
    auto* self = reinterpret_cast<X11RecordListener*>(closure);
    // data_len counts units of four bytes, so a 32-byte event needs at least 8; start and end
    // notices have another category and are passed over.
    if (data->category == XRecordFromServer && data->data_len * 4 >= sizeof(xEvent)) {
      const auto* event = reinterpret_cast<const xEvent*>(data->data);
      // The top bit marks events made by a client's send request; without it 0x82 is read as
      // KeyPress (2).
      const int type = event->u.u.type & 0x7f;
      // Group 0, level 0 is the key's unshifted symbol in the first layout, so switching to a
      // second layout does not change what is reported.
      const KeySym sym = XkbKeycodeToKeysym(self->control_.get(), event->u.u.detail, 0, 0);
      if (sym != NoSymbol && (type == KeyPress || type == KeyRelease)) {
        const HotkeyKey key = key_from_keysym(sym);
        (type == KeyPress ? self->on_press_ : self->on_release_)(key);
      }
    }
    // The callback owns the data and must free it for every category, used or not.
    XRecordFreeData(data);
  }

  KeyHandler on_press_;
  KeyHandler on_release_;
  DisplayHandle control_;
  DisplayHandle data_;
  XRecordContext context_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

bool x11_display_reachable(const std::string& name) {
  DisplayHandle display(XOpenDisplay(name.c_str()));
  return display != nullptr;
}

std::unique_ptr<KeyboardListener> start_x11_keyboard_listener(KeyHandler on_press, KeyHandler on_release) {
  return std::make_unique<X11RecordListener>(std::move(on_press), std::move(on_release));
}

// ---- GlobalHotkey --------------------------------------------------------------

GlobalHotkey::GlobalHotkey(const Config& config, KeyboardListenerFactory factory)
    : factory_(std::move(factory)) {
  // A value that is not a string is treated as absent.
  const auto it = config.find("search_hotkey");
  hotkey_string_ = it != config.end() && it->is_string() ? it->get<std::string>() : "ctrl+f9";
}

GlobalHotkey::~GlobalHotkey() {
  std::unique_ptr<KeyboardListener> listener;
  {
    std::lock_guard lock(mutex_);
    listener = std::move(listener_);
  }
}

HotkeySet GlobalHotkey::_parse_hotkey(const std::string& text) {
  HotkeySet keys;
  std::size_t start = 0;
  while (true) {
    const auto plus = text.find('+', start);
    // For the last part plus is npos, and substr cuts the huge count at the end of the text. "
    // Ctrl + K" gives the named key "ctrl" and the character "k"; an empty text gives one key with
    // an empty name, which no keysym produces.
    keys.insert(key_for_part(ascii_lower(trim(std::string_view(text).substr(start, plus - start)))));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return keys;
}

HotkeyKey GlobalHotkey::normalise(const HotkeyKey& key) {
  if (key.kind != HotkeyKey::Kind::Named) return key;
  // "alt_gr" has no entry and so stays distinct from "alt".
  static const std::pair<const char*, const char*> sided[] = {
      {"ctrl_l", "ctrl"}, {"ctrl_r", "ctrl"}, {"shift_l", "shift"}, {"shift_r", "shift"},
      {"alt_l", "alt"},   {"alt_r", "alt"},   {"super_l", "super"}, {"super_r", "super"},
  };
  for (const auto& [from, to] : sided) {
    if (key.name == from) return HotkeyKey::named(to);
  }
  return key;
}

void GlobalHotkey::start_listener() {
  // Called without the lock because the new hook may report keys at once, and the handlers need
  // mutex_. If the factory throws, listener_ and registered_ keep their values.
  auto listener = factory_([this](const HotkeyKey& key) { _on_press(key); },
                           [this](const HotkeyKey& key) { _on_release(key); });
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
  registered_ = true;
}

void GlobalHotkey::register_hotkey(Action action) {
  std::string hotkey;
  {
    std::lock_guard lock(mutex_);
    if (registered_) {
      spdlog::warn("[HOTKEY] Already registered, skipping.");
      return;
    }
    // Action and target are in place before the hook starts, so that its first event is already
    // compared with the right keys.
    action_ = std::move(action);
    target_ = _parse_hotkey(hotkey_string_);
    hotkey = hotkey_string_;
  }
  try {
    start_listener();
  } catch (const std::exception& e) {
    spdlog::error("[HOTKEY] Failed to register '{}': {}", hotkey, e.what());
    std::printf("[HOTKEY] Warning: Could not register hotkey '%s': %s\n", hotkey.c_str(), e.what());
    std::fflush(stdout);
    // registered_ is still false here, so a later call can try again.
    return;
  }
  spdlog::info("[HOTKEY] Registered: {}", hotkey);
  std::printf("[HOTKEY] Registered: %s\n", hotkey.c_str());
  std::fflush(stdout);
}

void GlobalHotkey::unregister() {
  std::unique_ptr<KeyboardListener> listener;
  {
    std::lock_guard lock(mutex_);
    // From here on a late key event cannot start the action, although the listener runs until the
    // reset below.
    registered_ = false;
    pressed_.clear();
    listener = std::move(listener_);
  }
  if (listener) {
    try {
      listener.reset();
    } catch (const std::exception& e) {
      spdlog::error("[HOTKEY] Failed to stop listener: {}", e.what());
    }
  }
  spdlog::info("[HOTKEY] Unregistered");
}

bool GlobalHotkey::update_hotkey(const std::string& new_hotkey, Action action) {
  // The old hook is stopped completely before text, action and target change. If the new one
  // cannot start, hotkey_string() still returns the new text while is_registered() is false.
  unregister();
  {
    std::lock_guard lock(mutex_);
    hotkey_string_ = new_hotkey;
    action_ = std::move(action);
    target_ = _parse_hotkey(new_hotkey);
  }
  try {
    start_listener();
  } catch (const std::exception& e) {
    spdlog::error("[HOTKEY] Failed to update to '{}': {}", new_hotkey, e.what());
    return false;
  }
  spdlog::info("[HOTKEY] Updated to: {}", new_hotkey);
  return true;
}

void GlobalHotkey::_on_press(const HotkeyKey& key) {
  Action fire;
  {
    std::lock_guard lock(mutex_);
    pressed_.insert(normalise(key));
    // std::includes relies on both sets having the same sort order. Extra keys do no harm: ctrl,
    // shift and f9 held together satisfy ctrl+f9.
    const bool complete =
        !target_.empty() && std::includes(pressed_.begin(), pressed_.end(), target_.begin(), target_.end());
    // A copy taken under the lock, so that action_ can be replaced while this one runs.
    if (complete && registered_) fire = action_;
  }
  if (!fire) return;
  // On a thread of its own a slow action does not hold up key events, and it may call unregister()
  // without making the listener's thread join itself.
  std::thread([fire = std::move(fire)] {
    // An exception that left the thread's function would terminate the process.
    try {
      fire();
    } catch (const std::exception& e) {
      spdlog::error("[HOTKEY] Action failed: {}", e.what());
    }
  }).detach();
}

void GlobalHotkey::_on_release(const HotkeyKey& key) {
  std::lock_guard lock(mutex_);
  // Releasing a key that was already down before the hook started finds nothing to erase.
  pressed_.erase(normalise(key));
}

bool GlobalHotkey::is_registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

std::string GlobalHotkey::hotkey_string() const {
  std::lock_guard lock(mutex_);
  return hotkey_string_;
}

}  // namespace kavrel
