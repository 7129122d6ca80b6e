# SYSTEM_MGMT_SANITIZE=address: ASan + UBSan, any UB report fails the test.
# SYSTEM_MGMT_SANITIZE=thread:  TSan for the threaded parts.
if(SYSTEM_MGMT_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(SYSTEM_MGMT_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT SYSTEM_MGMT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "SYSTEM_MGMT_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(_san)
  # -O1, as the sanitizers advise: the tree compiles in two thirds of the
  # time and the reports keep their lines; last on the line, so it wins over
  # the build type's -O2.
  add_compile_options(${_san} -O1)
  add_link_options(${_san})
endif()
