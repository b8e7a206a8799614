# The web interface: built by Vite from web/ and embedded into tavlen_app, each file
# Brotli-compressed and keyed by its path, with the script hashes of the window's policy.
# The bundle is rebuilt only when a file of web/ changes; a failed web build fails the
# build (the bundle folder is emptied first, so nothing stale can be embedded).

find_program(TAVLEN_NPM npm REQUIRED)
find_program(TAVLEN_NODE node REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

set(TAVLEN_WEB_SOURCE ${PROJECT_SOURCE_DIR}/web)
set(TAVLEN_WEB_OUT ${CMAKE_CURRENT_BINARY_DIR}/web)
set(TAVLEN_WEB_DIST ${TAVLEN_WEB_OUT}/dist)

file(GLOB_RECURSE tavlen_web_inputs CONFIGURE_DEPENDS
  ${TAVLEN_WEB_SOURCE}/src/* ${TAVLEN_WEB_SOURCE}/public/*)
list(APPEND tavlen_web_inputs
  ${TAVLEN_WEB_SOURCE}/index.html ${TAVLEN_WEB_SOURCE}/package.json ${TAVLEN_WEB_SOURCE}/package-lock.json
  ${TAVLEN_WEB_SOURCE}/tsconfig.json ${TAVLEN_WEB_SOURCE}/vite.config.ts)

add_custom_command(
  OUTPUT ${TAVLEN_WEB_OUT}/dist.stamp
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/build_web.sh ${TAVLEN_WEB_SOURCE} ${TAVLEN_WEB_DIST}
  COMMAND ${CMAKE_COMMAND} -E touch ${TAVLEN_WEB_OUT}/dist.stamp
  DEPENDS ${tavlen_web_inputs} ${CMAKE_CURRENT_SOURCE_DIR}/build_web.sh
  COMMENT "Building the web interface"
  VERBATIM)

add_executable(tavlen_embed_web embed_web_tool.cpp)
target_link_libraries(tavlen_embed_web PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

add_custom_command(
  OUTPUT ${TAVLEN_WEB_OUT}/web_bundle.cpp ${TAVLEN_WEB_OUT}/web_bundle.bin
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:tavlen_embed_web> ${TAVLEN_WEB_DIST} ${TAVLEN_WEB_OUT}/web_bundle.cpp ${TAVLEN_WEB_OUT}/web_bundle.bin
  DEPENDS tavlen_embed_web ${TAVLEN_WEB_OUT}/dist.stamp
  COMMENT "Embedding the web interface"
  VERBATIM)
set_source_files_properties(${TAVLEN_WEB_OUT}/web_bundle.cpp PROPERTIES
  GENERATED TRUE OBJECT_DEPENDS ${TAVLEN_WEB_OUT}/web_bundle.bin)

target_sources(tavlen_app PRIVATE web_assets.cpp ${TAVLEN_WEB_OUT}/web_bundle.cpp)
target_link_libraries(tavlen_app PUBLIC PkgConfig::BROTLI)

if(TAVLEN_TESTS)
  add_test(NAME web_unit COMMAND ${TAVLEN_NPM} test WORKING_DIRECTORY ${TAVLEN_WEB_SOURCE})
  add_test(NAME web_browser COMMAND ${TAVLEN_NODE} --test tests/browser.test.mjs WORKING_DIRECTORY ${TAVLEN_WEB_SOURCE})
  add_test(NAME web_git_core COMMAND ${TAVLEN_NODE} --test tests/git_core.test.mjs WORKING_DIRECTORY ${TAVLEN_WEB_SOURCE})
  set_tests_properties(web_unit PROPERTIES LABELS "web" TIMEOUT 300)
  set_tests_properties(web_git_core PROPERTIES LABELS "web;browser" TIMEOUT 300
    ENVIRONMENT "TAVLEN_WEB_DIST=${TAVLEN_WEB_DIST};TAVLEN_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts;TAVLEN_INVOKE=$<TARGET_FILE:tavlen-invoke>")
  set_tests_properties(web_browser PROPERTIES LABELS "web;browser" TIMEOUT 300
    ENVIRONMENT "TAVLEN_WEB_DIST=${TAVLEN_WEB_DIST};TAVLEN_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts")
endif()

if(TARGET app_tests)
  target_sources(app_tests PRIVATE web_assets_test.cpp)
  target_link_libraries(app_tests PRIVATE OpenSSL::Crypto)
  target_compile_definitions(app_tests PRIVATE TAVLEN_WEB_DIST="${TAVLEN_WEB_DIST}")
endif()
