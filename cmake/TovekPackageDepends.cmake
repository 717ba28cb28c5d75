# Read by cpack (CPACK_PROJECT_CONFIG_FILE) when it packages. The libraries both programs link, from dpkg-shlibdeps
# (it needs a debian/control, which may be empty, where it runs).
file(REMOVE_RECURSE "${tovek_scratch}")
file(MAKE_DIRECTORY "${tovek_scratch}/debian")
file(TOUCH "${tovek_scratch}/debian/control")
execute_process(COMMAND dpkg-shlibdeps -O --ignore-missing-info ${tovek_programs}
  WORKING_DIRECTORY "${tovek_scratch}" OUTPUT_VARIABLE tovek_shlibs ERROR_VARIABLE tovek_shlibs_error
  RESULT_VARIABLE tovek_shlibs_status OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT tovek_shlibs_status EQUAL 0 OR NOT tovek_shlibs MATCHES "^shlibs:Depends=(.+)$")
  message(FATAL_ERROR "dpkg-shlibdeps failed: ${tovek_shlibs_error}")
endif()
string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${CMAKE_MATCH_1}")

# The QML modules and Qt's platform plugins the
# application loads at run time, which dpkg-shlibdeps cannot see (no program links them), as the build's notices
# file lists their packages (from qmlimportscanner and the plugin folders).
if(NOT EXISTS "${tovek_notices}")
  message(FATAL_ERROR "No notices file ${tovek_notices}: build tovek_notices first")
endif()
file(STRINGS "${tovek_notices}" tovek_runtime_packages REGEX "^Package: (qml6-module-.+|qt6-qpa-plugins)$")
list(TRANSFORM tovek_runtime_packages REPLACE "^Package: " "")
list(REMOVE_DUPLICATES tovek_runtime_packages)
if(NOT tovek_runtime_packages)
  message(FATAL_ERROR "The notices file ${tovek_notices} names no QML module")
endif()
list(JOIN tovek_runtime_packages ", " tovek_runtime_depends)
string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${tovek_runtime_depends}")
