# The hardening Debian builds its own packages with (dpkg-buildflags): stack
# protector, fortified libc calls, read-only relocations bound at start-up.
# Not in sanitizer builds, whose interceptors do not mix with fortify.
if(SYSTEM_MGMT_SANITIZE STREQUAL "")
  add_compile_options(-fstack-protector-strong $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
