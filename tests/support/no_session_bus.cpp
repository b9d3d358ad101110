// Links into test programs that must run without desktop notifications: the
// session bus address points nowhere before anything can connect to it.
#include <cstdlib>

namespace {

const bool no_session_bus = [] {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kavrel-test-bus", 1);
  return true;
}();

}  // namespace
