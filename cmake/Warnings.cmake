# Flags every target of the project compiles with.
add_library(sm_options INTERFACE)
target_compile_options(sm_options INTERFACE
  -Wall          # the common warning set
  -Wextra        # unused parameters, sign comparisons, missing initialisers
  -Wshadow       # a local hiding a member has caused real bugs in callbacks
  -Wnon-virtual-dtor  # channel records are deleted through their base
)
target_compile_features(sm_options INTERFACE cxx_std_17)

