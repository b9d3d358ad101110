# Expiry alerts and the weekly digest.
set(reminders_tests ${CMAKE_CURRENT_SOURCE_DIR}/reminders)

# Without a session bus: grading, digest counts, printed fallbacks, state files.
kavrel_add_gtest(NAME reminders_alerts_test
  SOURCES ${reminders_tests}/test_alerts.cpp ${reminders_tests}/no_session_bus.cpp
  LIBS kavrel_shared)
kavrel_add_gtest(NAME reminders_digest_test
  SOURCES ${reminders_tests}/test_digest.cpp ${reminders_tests}/no_session_bus.cpp
  LIBS kavrel_indexer)

# A private session bus with a recording notification service.
add_executable(notification_receiver ${reminders_tests}/notification_receiver.cpp)
set_target_properties(notification_receiver PROPERTIES AUTOMOC ON)
target_link_libraries(notification_receiver PRIVATE Qt6::Core Qt6::DBus kavrel_warnings)
kavrel_add_gtest(NAME reminders_notification_test
  SOURCES ${reminders_tests}/test_notifications.cpp
  LIBS kavrel_indexer)
target_compile_definitions(reminders_notification_test PRIVATE
  NOTIFICATION_RECEIVER_PATH="$<TARGET_FILE:notification_receiver>")
add_dependencies(reminders_notification_test notification_receiver)
