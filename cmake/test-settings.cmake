# Deployment settings for test and simulated-board builds only (cmake -C).
# These are throw-away values made for the test suite, never a board's.
set(SYSTEM_MGMT_DEVINFO_PASSWORD "sws4H4ELXD34L2hbw8nuYLhdad4gVS54Xnw6GcrXNeiaJ0LZUAevhohaUmAnIhQ9GbYdz9sWv7WqJLka7ga1Feufz4U5fBZY8miI6ZB0cqDAR20LpASyHKNQ4xMYqNEV" CACHE STRING "")
set(SYSTEM_MGMT_DEVINFO_MASK "90" CACHE STRING "")
set(SYSTEM_MGMT_S3_PUBLIC_ENDPOINT "https://s3.amazonaws.com" CACHE STRING "")
# Test hooks (a file that wedges the worker pools, for the watchdog's test);
# never in a board's build.
set(SYSTEM_MGMT_TEST_HOOKS ON CACHE BOOL "")
