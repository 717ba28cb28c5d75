# Records the size and SHA-256 of the rule files the application ships, for the check of BundledGeo.
#
#   tovek_shipped_geo(<target> <folder>)
#
# <folder> holds geosite.dat and geoip.dat (the "geo" folder placed in the application's resources). The table is
# regenerated whenever CMake runs; without a call the built-in table is empty.
function(tovek_shipped_geo target folder)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/ShippedGeo")
  set(text "constexpr BundledGeo::ShippedFile shipped[] = {\n")
  foreach(name geosite.dat geoip.dat)
    set(path "${folder}/${name}")
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "tovek_shipped_geo: ${path} is missing")
    endif()
    file(SIZE "${path}" size)
    file(SHA256 "${path}" digest)
    string(APPEND text "    {\"${name}\", ${size}u, \"${digest}\"},\n")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
  endforeach()
  string(APPEND text "};\nconstexpr std::size_t shippedCount = 2;\n")
  file(CONFIGURE OUTPUT "${out}/ShippedGeoTable.inc" CONTENT "${text}")
  target_include_directories(${target} PRIVATE "${out}")
  target_compile_definitions(${target} PRIVATE TOVEK_SHIPPED_GEO_TABLE)
  # The notices file lists the shipped rule files; the privacy page says they ship.
  set_property(GLOBAL PROPERTY TOVEK_SHIPPED_GEO_FOLDER "${folder}")
endfunction()
