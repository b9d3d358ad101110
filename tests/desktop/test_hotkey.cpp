// The global hotkey: parsing, the pressed set and firing (through a listener
// the test drives), the registration rules and messages, and the real X11
// hook under a private Xvfb with key presses from xdotool.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "desktop/hotkey.h"
#include "desktop/x_display.h"
#include "support/log_capture.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using K = HotkeyKey;

// Stands in for the keyboard hook: the test delivers the events itself.
struct FakeHook {
  // Its destructor is the only sign of a stop: the hook counts as stopped when the hotkey lets go
  // of the listener. The owner must outlive it, since the destructor writes to the owner's
  // counter.
  struct Listener : KeyboardListener {
    explicit Listener(FakeHook* owner) : owner(owner) {}
    ~Listener() override { ++owner->stopped; }
    FakeHook* owner;
  };
  // The handlers of the latest successful start. They stay set after a stop, and the next start
  // replaces them.
  KeyHandler press;
  KeyHandler release;
  int started = 0;
  int stopped = 0;
  bool fail = false;

  // The returned function holds a pointer to this hook, so the hook must not move or die while a
  // hotkey may still start it. With fail set it throws before it changes anything, which leaves
  // the handlers and the started count as they were.
  KeyboardListenerFactory factory() {
    return [this](KeyHandler on_press, KeyHandler on_release) -> std::unique_ptr<KeyboardListener> {
      if (fail) throw HotkeyError("no hook here");
      press = std::move(on_press);
      release = std::move(on_release);
      ++started;
      return std::make_unique<Listener>(this);
    };
  }
};

// Counts the action's runs, which arrive on threads of their own.
struct FireCounter {
  std::atomic<int> count{0};
  // The action refers to this counter, so the counter must outlive any run that is still on its
  // way.
  GlobalHotkey::Action action() {
    return [this] { ++count; };
  }
  // True when the count reaches `expected` and stays there a little while.
  bool settles_at(int expected) {
    // First waits up to three seconds for the count to arrive, then a little longer to catch a
    // surplus run. For 0 the loop ends at once, so only the last 100 ms show that nothing fired.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (count < expected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    return count == expected;
  }
};

Config hotkey_config(const std::string& text) { return Config{{"search_hotkey", text}}; }

TEST(HotkeyParseTest, MapsNamesAndCharactersAsASet) {
  const HotkeySet ctrl_f9{K::named("ctrl"), K::named("f9")};
  const struct {
    const char* text;
    HotkeySet keys;
  } cases[] = {
      {"ctrl+f9", ctrl_f9},
      {"Ctrl + F9", ctrl_f9},
      {"F9+CTRL", ctrl_f9},
      {"ctrl+ctrl+f9", ctrl_f9},
      {"ctrl+shift+K", {K::named("ctrl"), K::named("shift"), K::character("k")}},
      {"win+space", {K::named("super"), K::named("space")}},
      {"cmd+enter", {K::named("super"), K::named("enter")}},
      {"super+tab+esc+alt", {K::named("super"), K::named("tab"), K::named("esc"), K::named("alt")}},
      {"alt+f12+1", {K::named("alt"), K::named("f12"), K::character("1")}},
      {"ctrl+f13", {K::named("ctrl"), K::character("f13")}},
      {"ctrl+pgup", {K::named("ctrl"), K::character("pgup")}},
      {"ctrl+", {K::named("ctrl"), K::character("")}},
  };
  // Comparing sets makes order, case, blanks and repeats irrelevant: "F9+CTRL" and "ctrl+ctrl+f9"
  // both equal {ctrl, f9}. The names win, cmd and super give one key. A part that is no known name
  // becomes a character key holding its whole text, as f13 and pgup do, and the empty part after a
  // trailing plus becomes an empty character key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GlobalHotkey::_parse_hotkey(c.text), c.keys);
  }
}

class HotkeyFiringTest : public ::testing::Test {
 protected:
  // Builds a new hotkey on the shared fake hook, so press() and release() reach whichever
  // registration started last.
  void register_as(const std::string& text) {
    hotkey_ = std::make_unique<GlobalHotkey>(hotkey_config(text), hook_.factory());
    hotkey_->register_hotkey(fires_.action());
    ASSERT_TRUE(hotkey_->is_registered());
  }
  void press(const K& key) { hook_.press(key); }
  void release(const K& key) { hook_.release(key); }

  // Members are destroyed in reverse order, so hotkey_ goes first. That matters because a listener
  // it still owns writes to hook_ when it dies, and its action points into fires_.
  FakeHook hook_;
  FireCounter fires_;
  std::unique_ptr<GlobalHotkey> hotkey_;
};

TEST_F(HotkeyFiringTest, EitherControlThenF9FiresOnceAndAgainOnEachNewPress) {
  register_as("ctrl+f9");
  press(K::named("ctrl_l"));
  press(K::named("f9"));
  EXPECT_TRUE(fires_.settles_at(1));
  release(K::named("f9"));
  press(K::named("f9"));  // Control still down
  EXPECT_TRUE(fires_.settles_at(2));
  press(K::named("f9"));  // auto-repeat
  // A second press without a release between still fires: the check runs on each press, not only
  // when the pressed set changes.
  EXPECT_TRUE(fires_.settles_at(3));
  release(K::named("f9"));
  release(K::named("ctrl_l"));
  press(K::named("f9"));
  press(K::named("ctrl_r"));  // F9 first, then the right Control
  EXPECT_TRUE(fires_.settles_at(4));
}

// The pressed set only has to contain the combination, so the right Shift does not block it. Once
// Control is released, F9 alone leaves the count at 1.
TEST_F(HotkeyFiringTest, ExtraKeysHeldStillFireAndReleasingUnknownKeysIsHarmless) {
  register_as("ctrl+f9");
  release(K::named("alt_l"));
  press(K::named("shift_r"));
  press(K::named("ctrl_l"));
  press(K::named("f9"));
  EXPECT_TRUE(fires_.settles_at(1));
  release(K::named("ctrl_l"));
  press(K::named("f9"));
  EXPECT_TRUE(fires_.settles_at(1));
}

// Parsing lowers "alt+K" to the character k, but a reported key is compared as it comes. The
// reported "K" therefore does not match, and the later "k" does.
TEST_F(HotkeyFiringTest, CharacterPartsMatchOnlyTheExactReportedCharacter) {
  register_as("alt+K");
  press(K::named("alt_l"));
  press(K::character("K"));
  EXPECT_TRUE(fires_.settles_at(0));
  press(K::character("k"));
  EXPECT_TRUE(fires_.settles_at(1));
}

// The part "pgup" is parsed as a character key with that text, so neither the named page_up nor
// even the named pgup equals it.
TEST_F(HotkeyFiringTest, AnUnknownKeyNameRegistersButNeverFires) {
  register_as("ctrl+pgup");
  press(K::named("ctrl_l"));
  press(K::named("page_up"));
  press(K::named("pgup"));
  EXPECT_TRUE(fires_.settles_at(0));
}

TEST_F(HotkeyFiringTest, RegisterTwiceKeepsTheFirstActionAndUnregisterStopsFiring) {
  test::LogCapture log;
  register_as("ctrl+f9");
  FireCounter other;
  hotkey_->register_hotkey(other.action());
  EXPECT_TRUE(log.contains("[HOTKEY] Already registered, skipping."));
  EXPECT_EQ(hook_.started, 1);
  press(K::named("ctrl_l"));
  press(K::named("f9"));
  EXPECT_TRUE(fires_.settles_at(1));
  // The second registration was skipped as a whole: its action was not taken over, and no second
  // listener was started.
  EXPECT_EQ(other.count, 0);

  hotkey_->unregister();
  EXPECT_FALSE(hotkey_->is_registered());
  EXPECT_EQ(hook_.stopped, 1);
  EXPECT_TRUE(log.contains("[HOTKEY] Unregistered"));

  // The same object can register again after unregister(), this time with the other action and a
  // second listener.
  hotkey_->register_hotkey(other.action());
  EXPECT_EQ(hook_.started, 2);
  press(K::named("f9"));  // the pressed set was emptied: Control must come again
  EXPECT_TRUE(other.settles_at(0));
  press(K::named("ctrl_r"));
  EXPECT_TRUE(other.settles_at(1));
}

// Each update drops the old listener before it starts the new one. The final stop count of 2 is
// one for ctrl+f9 and one for ctrl+shift+k; the failed alt+x start never made a listener to stop.
TEST_F(HotkeyFiringTest, UpdateSwitchesTheCombinationOrLeavesNoneActive) {
  test::LogCapture log;
  register_as("ctrl+f9");
  EXPECT_TRUE(hotkey_->update_hotkey("ctrl+shift+k", fires_.action()));
  EXPECT_TRUE(log.contains("[HOTKEY] Updated to: ctrl+shift+k"));
  EXPECT_EQ(hotkey_->hotkey_string(), "ctrl+shift+k");
  // The old combination must be dead now. Control and F9 stay held as extra keys while Shift and k
  // complete the new one.
  press(K::named("ctrl_l"));
  press(K::named("f9"));
  EXPECT_TRUE(fires_.settles_at(0));
  press(K::named("shift_l"));
  press(K::character("k"));
  EXPECT_TRUE(fires_.settles_at(1));

  // From here the factory throws. The update reports false and does not bring the previous
  // combination back.
  hook_.fail = true;
  EXPECT_FALSE(hotkey_->update_hotkey("alt+x", fires_.action()));
  EXPECT_TRUE(log.contains("[HOTKEY] Failed to update to 'alt+x': no hook here"));
  EXPECT_FALSE(hotkey_->is_registered());
  EXPECT_EQ(hook_.stopped, 2);
}

// Without a usable display the X11 hook cannot start: two messages, no throw.
TEST(HotkeyRegistrationTest, FailsWithBothMessagesWithoutDisplayOrUnderWayland) {
  const struct {
    const char* display;
    const char* wayland;
    const char* reason;
  } cases[] = {
      {nullptr, nullptr, "no graphical display (DISPLAY is not set)"},
      {":0", "wayland-0", "global keyboard hooks are not available in a Wayland session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Both variables are set or cleared for every case, so nothing carries over from the case
    // before. In the second case DISPLAY has a value, yet the Wayland reason is the one reported.
    c.display ? setenv("DISPLAY", c.display, 1) : unsetenv("DISPLAY");
    c.wayland ? setenv("WAYLAND_DISPLAY", c.wayland, 1) : unsetenv("WAYLAND_DISPLAY");
    test::LogCapture log;
    // No factory is passed here, so the hotkey uses its own default hook.
    GlobalHotkey hotkey(hotkey_config("ctrl+f9"));
    testing::internal::CaptureStdout();
    hotkey.register_hotkey([] {});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(hotkey.is_registered());
    EXPECT_TRUE(log.contains(std::string("[HOTKEY] Failed to register 'ctrl+f9': ") + c.reason));
    EXPECT_EQ(out, std::string("[HOTKEY] Warning: Could not register hotkey 'ctrl+f9': ") + c.reason + "\n");
  }
  unsetenv("WAYLAND_DISPLAY");
}

// The real hook: key events that xdotool sends through XTEST reach RECORD.
TEST(HotkeyX11Test, FiresOnSyntheticKeyPressesAndStopsAfterUnregister) {
  test::XDisplay x;
  if (!x.available()) GTEST_SKIP() << "no X display for the hook: " << x.reason();
  setenv("DISPLAY", x.name().c_str(), 1);
  // Status 127 is the usual sign that a command could not be found. Either that or no executable
  // at /usr/bin/xdotool skips the test.
  if (test::run_and_wait({"xdotool", "version"}) == 127 || access("/usr/bin/xdotool", X_OK) != 0)
    GTEST_SKIP() << "xdotool is not installed";
  // A WAYLAND_DISPLAY inherited from the desktop would make registration fail even with a working
  // DISPLAY, as the test above shows.
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");

  FireCounter fires;
  test::LogCapture log;
  testing::internal::CaptureStdout();
  GlobalHotkey hotkey(hotkey_config("ctrl+f9"));
  hotkey.register_hotkey(fires.action());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[HOTKEY] Registered: ctrl+f9\n");
  ASSERT_TRUE(hotkey.is_registered());

  const std::string err_path = testing::TempDir() + "xdotool.err";
  // Runs xdotool with the given arguments and shows its error output if it fails. The assertion
  // leaves only this lambda, so the test itself goes on.
  auto key = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    const int status = test::run_and_wait(args, err_path.c_str());
    std::ifstream err(err_path);
    ASSERT_EQ(status, 0) << std::string(std::istreambuf_iterator<char>(err), {});
  };
  key({"key", "ctrl+F9"});
  EXPECT_TRUE(fires.settles_at(1));
  // The earlier key command also released Control, so F9 alone must not fire. A lost release event
  // would show here as a count of 2.
  key({"key", "F9"});
  EXPECT_TRUE(fires.settles_at(1));
  key({"key", "ctrl+shift+F9"});
  EXPECT_TRUE(fires.settles_at(2));
  // F9 held first, then the right Control; the server's auto-repeat of the
  // held F9 may fire it again meanwhile, which is wanted too.
  key({"keydown", "F9"});
  key({"keydown", "Control_R"});
  key({"keyup", "Control_R"});
  key({"keyup", "F9"});
  // Lets runs still in flight arrive before the count is read.
  std::this_thread::sleep_for(200ms);
  // Auto-repeat makes the exact number unknown, so the count reached here, at least 3, is the mark
  // that must not move after unregister().
  const int held = fires.count;
  EXPECT_GE(held, 3);

  hotkey.unregister();
  key({"key", "ctrl+F9"});
  EXPECT_TRUE(fires.settles_at(held));
  unsetenv("DISPLAY");
}

}  // namespace
}  // namespace kavrel
