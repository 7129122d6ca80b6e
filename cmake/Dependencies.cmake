# Every outside library comes from a Debian package; nothing is fetched at build time.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(eclipse-paho-mqtt-c REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(cJSON REQUIRED)
find_package(Boost REQUIRED COMPONENTS program_options)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)  # sd_notify only

add_library(sm_cjson INTERFACE)
target_include_directories(sm_cjson INTERFACE ${CJSON_INCLUDE_DIRS})
target_link_libraries(sm_cjson INTERFACE ${CJSON_LIBRARIES})
