# Configuration store, single-instance lock, logging, option parser and the kavrelcli command line.
kavrel_add_gtest(NAME foundation_tests
  SOURCES
    foundation/test_config_loader.cpp
    foundation/test_atomic_file.cpp
    foundation/test_instance_lock.cpp
    foundation/test_logging.cpp
    foundation/test_cli_parser.cpp
    foundation/test_kavrelcli.cpp
  LIBS kavrel_shared
  NEEDS_PROGRAMS
  TIMEOUT 120)
