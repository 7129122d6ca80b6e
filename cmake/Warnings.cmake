# Flags every target of the project compiles with.
add_library(sm_options INTERFACE)
target_compile_options(sm_options INTERFACE
  -Wall          # the common warning set
  -Wextra        # unused parameters, sign comparisons, missing initialisers
  -Wshadow       # a local hiding a member has caused real bugs in callbacks
  -Wnon-virtual-dtor  # channel records are deleted through their base
)
target_compile_features(sm_options INTERFACE cxx_std_17)

# The third-party headers nearly every file includes take several seconds of
# parsing each; precompiled once per target, a build (and each of the test
# command's five) takes much less CPU.
option(SYSTEM_MGMT_PCH "Precompile the heavy third-party headers" ON)
if(SYSTEM_MGMT_PCH)
  target_precompile_headers(sm_options INTERFACE
    <nlohmann/json.hpp> <spdlog/spdlog.h> <fmt/format.h>
    <string> <vector> <map> <memory> <functional> <mutex> <thread> <chrono>)
endif()
