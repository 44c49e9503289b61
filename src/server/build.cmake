# expat reads the WOPI editors' discovery documents (api/wopi/discovery.cpp only).
pkg_check_modules(ZAR_EXPAT REQUIRED IMPORTED_TARGET expat)
target_link_libraries(zar_server PRIVATE PkgConfig::ZAR_EXPAT)
