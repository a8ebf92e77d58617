# The front end compiled into the program. web/build.mjs (esbuild) writes web/dist from web/src;
# cmake/web_resources.cmake then generates the source that embeds web/dist as built (hashed names)
# and web/policy.json. Both run again whenever a file under web/src (or the build script, the
# policy, the lock file) changes; a failing esbuild run fails the build with its message.
find_program(ORVIK_NODE NAMES node nodejs)
if(NOT ORVIK_NODE)
  message(FATAL_ERROR "node is needed to build the front end; run scripts/install-deps")
endif()
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/node_modules/esbuild)
  message(FATAL_ERROR "esbuild is not installed in node_modules; run scripts/install-deps")
endif()

file(GLOB_RECURSE ORVIK_WEB_INPUTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/src/*)
set(ORVIK_WEB_SOURCE ${CMAKE_BINARY_DIR}/generated/web_resources.cpp)
set(ORVIK_WEB_STAMP ${CMAKE_BINARY_DIR}/generated/web_dist.stamp)
add_custom_command(
  OUTPUT ${ORVIK_WEB_STAMP}
  BYPRODUCTS ${ORVIK_WEB_SOURCE}
  COMMAND ${ORVIK_NODE} web/build.mjs
  COMMAND ${CMAKE_COMMAND} -DDIST=${CMAKE_SOURCE_DIR}/web/dist -DPOLICY=${CMAKE_SOURCE_DIR}/web/policy.json
          -DOUTPUT=${ORVIK_WEB_SOURCE} -P ${CMAKE_SOURCE_DIR}/cmake/web_resources.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${ORVIK_WEB_STAMP}
  DEPENDS ${ORVIK_WEB_INPUTS} ${CMAKE_SOURCE_DIR}/web/build.mjs ${CMAKE_SOURCE_DIR}/web/policy.json
          ${CMAKE_SOURCE_DIR}/cmake/web_resources.cmake ${CMAKE_SOURCE_DIR}/package-lock.json
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Building the front end into web/dist"
  VERBATIM)
add_custom_target(orvik_web DEPENDS ${ORVIK_WEB_STAMP})
# A unit of its own in the unity build: a change of the pages then recompiles this file alone, not
# the product files that would share its unit.
set_source_files_properties(${ORVIK_WEB_SOURCE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
