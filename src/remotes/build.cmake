# The S3 transport reads the store's XML answers with expat, opened by its soname on the
# first answer read; only s3/s3xml.cpp includes its header.
pkg_check_modules(ZAR_EXPAT REQUIRED expat)
find_library(ZAR_EXPAT_LIB NAMES ${ZAR_EXPAT_LIBRARIES} HINTS ${ZAR_EXPAT_LIBRARY_DIRS} REQUIRED)
zar_soname(ZAR_EXPAT_SONAME ${ZAR_EXPAT_LIB})
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/remotes/s3/s3xml.cpp PROPERTIES
  COMPILE_DEFINITIONS ZAR_EXPAT_SONAME="${ZAR_EXPAT_SONAME}")
