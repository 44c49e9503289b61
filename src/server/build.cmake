# expat reads the WOPI editors' discovery documents (api/wopi/discovery.cpp only); it
# is opened on the first one, so the server's start does not load it.
pkg_check_modules(ZAR_EXPAT REQUIRED expat)
find_library(ZAR_EXPAT_LIB NAMES ${ZAR_EXPAT_LIBRARIES} HINTS ${ZAR_EXPAT_LIBRARY_DIRS} REQUIRED)
zar_soname(ZAR_EXPAT_SONAME ${ZAR_EXPAT_LIB})
target_include_directories(zar_server PRIVATE ${ZAR_EXPAT_INCLUDE_DIRS})
target_compile_definitions(zar_server PRIVATE ZAR_EXPAT_SONAME="${ZAR_EXPAT_SONAME}")
