#pragma once
// GlobalHotkey: one key combination (`search_hotkey`, for example ctrl+f9)
// followed across the whole desktop through a keyboard hook on its own
// thread; when every key of the combination is down, the action runs on a new
// background thread.
//
// The hook on X11 is the RECORD extension (no special privileges, sees every
// client's key events). Wayland sessions offer no such hook, and without a
// display there is nothing to follow: registering then fails, which is logged
// and written to standard output and never reaches the caller.
//
// Threads: register/unregister/update_hotkey run on the tray's threads, key
// events arrive on the listener's thread; the pressed and target sets are
// shared under one lock, which is never held while the listener is stopped or
// the action runs.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "store/config_loader.h"

namespace kavrel {

// A key as the hook reports it: a named key ("ctrl_l", "f9", "enter") or the
// character the key types without modifiers ("k", "1").
struct HotkeyKey {
  enum class Kind { Named, Character };
  Kind kind = Kind::Named;
  std::string name;

  static HotkeyKey named(std::string name) { return {Kind::Named, std::move(name)}; }
  static HotkeyKey character(std::string text) { return {Kind::Character, std::move(text)}; }
  auto operator<=>(const HotkeyKey&) const = default;
};
using HotkeySet = std::set<HotkeyKey>;

class HotkeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A running keyboard hook. Destruction stops it (and waits for its thread).
class KeyboardListener {
 public:
  virtual ~KeyboardListener() = default;
};
using KeyHandler = std::function<void(const HotkeyKey& key)>;
// Starts a hook that calls on_press / on_release on its own thread; throws
// HotkeyError when no hook can be started.
using KeyboardListenerFactory =
    std::function<std::unique_ptr<KeyboardListener>(KeyHandler on_press, KeyHandler on_release)>;

// Whether an X server answers at the display name (":1"); Xlib stays behind
// this header so that Qt code can ask without including it.
bool x11_display_reachable(const std::string& name);

// The X11 RECORD hook. Fails under Wayland, without DISPLAY, when the display
// cannot be opened or lacks the RECORD extension.
std::unique_ptr<KeyboardListener> start_x11_keyboard_listener(KeyHandler on_press, KeyHandler on_release);

class GlobalHotkey {
 public:
  using Action = std::function<void()>;

  // Takes `search_hotkey` (ctrl+f9 when absent); starts nothing.
  explicit GlobalHotkey(const Config& config, KeyboardListenerFactory factory = start_x11_keyboard_listener);
  ~GlobalHotkey();
  GlobalHotkey(const GlobalHotkey&) = delete;
  GlobalHotkey& operator=(const GlobalHotkey&) = delete;

  // `register` (a reserved word here): parses the text and starts the hook.
  // Never fails towards the caller; a second call keeps the first action.
  void register_hotkey(Action action);
  void unregister();
  // True when the new combination is active; on false no hook runs at all.
  bool update_hotkey(const std::string& new_hotkey, Action action);

  // Listener events (the listener's thread).
  void _on_press(const HotkeyKey& key);
  void _on_release(const HotkeyKey& key);

  // Split at "+", trimmed and lower-cased parts mapped by key name; unknown
  // multi-character parts become keys that are never reported.
  static HotkeySet _parse_hotkey(const std::string& text);
  // Side-specific modifiers become side-less ("ctrl_r" -> "ctrl").
  static HotkeyKey normalise(const HotkeyKey& key);

  bool is_registered() const;
  std::string hotkey_string() const;

 private:
  void start_listener();  // throws; caller holds no lock

  KeyboardListenerFactory factory_;
  mutable std::mutex mutex_;
  std::string hotkey_string_;                   // guarded by mutex_
  bool registered_ = false;                     // guarded by mutex_
  Action action_;                               // guarded by mutex_
  HotkeySet target_;                            // guarded by mutex_
  HotkeySet pressed_;                           // guarded by mutex_
  std::unique_ptr<KeyboardListener> listener_;  // guarded by mutex_; stopped outside it
};

}  // namespace kavrel
