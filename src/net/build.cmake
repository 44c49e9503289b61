# Boost.Asio and Beast are header-only (libboost1.81-dev). Only server.cpp and
# websocket.cpp include them: one Beast translation unit costs ~35 s to compile.
find_package(Boost 1.81 REQUIRED)
target_link_libraries(zar_net PRIVATE Boost::headers Threads::Threads)
target_compile_definitions(zar_net PRIVATE BOOST_ASIO_NO_DEPRECATED)

# zar_net_tls: OpenSSL for the client's https requests, in a module that the client
# loads on the first https request (see net/tls.h): linked into the executable, libssl
# and libcrypto would be mapped at every start. Their headers are used only in
# src/net/tls/.
file(GLOB ZAR_NET_TLS_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/net/tls/*.cpp)
get_target_property(zar_net_sources zar_net SOURCES)
list(FILTER zar_net_sources EXCLUDE REGEX "/net/(tls|testseam)/")
set_target_properties(zar_net PROPERTIES SOURCES "${zar_net_sources}")

find_package(OpenSSL REQUIRED)
add_library(zar_net_tls MODULE ${ZAR_NET_TLS_SOURCES})
# Beside the executables, where the client looks for it. Only the entry symbol is exported.
set(ZAR_NET_TLS_EXPORTS ${CMAKE_CURRENT_SOURCE_DIR}/net/tls/exports.map)
set_target_properties(zar_net_tls PROPERTIES
  PREFIX "" SUFFIX ".so" OUTPUT_NAME zar_net_tls
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
  POSITION_INDEPENDENT_CODE ON
  LINK_DEPENDS ${ZAR_NET_TLS_EXPORTS})
target_link_options(zar_net_tls PRIVATE
  -Wl,--version-script=${ZAR_NET_TLS_EXPORTS} -Wl,--no-undefined)
target_link_libraries(zar_net_tls PRIVATE OpenSSL::SSL OpenSSL::Crypto)
target_link_libraries(zar_net PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(zar_net zar_net_tls)

# zar_net_testseam: installs the client's dial seam (net/dial.h) for tests. Linked into
# test binaries only, so the program carries no code that could change what the dial
# guard sees.
file(GLOB ZAR_NET_TESTSEAM_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/net/testseam/*.cpp)
add_library(zar_net_testseam STATIC ${ZAR_NET_TESTSEAM_SOURCES})
target_link_libraries(zar_net_testseam PUBLIC zar_net)

# libcurl carries the transfers of remote sync (net/curl.h). It is opened on the first
# transfer by its soname, so a command that never syncs maps neither it nor the TLS and
# protocol libraries it brings; only curl.cpp includes its headers.
pkg_check_modules(ZAR_CURL REQUIRED libcurl)
find_library(ZAR_CURL_LIB NAMES ${ZAR_CURL_LIBRARIES} HINTS ${ZAR_CURL_LIBRARY_DIRS} REQUIRED)
zar_soname(ZAR_CURL_SONAME ${ZAR_CURL_LIB})
# The libssl libcurl maps when its TLS is OpenSSL: the FTP client sets up the TLS
# contexts libcurl makes for data connections (it never loads the library itself).
zar_soname(ZAR_SSL_SONAME ${OPENSSL_SSL_LIBRARY})
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/net/curl.cpp PROPERTIES
  COMPILE_DEFINITIONS ZAR_CURL_SONAME="${ZAR_CURL_SONAME}" SKIP_UNITY_BUILD_INCLUSION ON)
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/net/curl.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS ZAR_SSL_SONAME="${ZAR_SSL_SONAME}")
