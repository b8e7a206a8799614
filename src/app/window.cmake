# The window: the GTK/WebKit shell and the web interface it shows.
#
# The web interface is built by Vite from web/ and embedded into tavlen_app, each file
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
  GENERATED TRUE OBJECT_DEPENDS ${TAVLEN_WEB_OUT}/web_bundle.bin SKIP_UNITY_BUILD_INCLUSION ON)

pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
target_sources(tavlen_app PRIVATE web_assets.cpp ${TAVLEN_WEB_OUT}/web_bundle.cpp)
target_link_libraries(tavlen_app PUBLIC PkgConfig::BROTLI)
# Only what opens a window carries GTK and WebKit: the core, its headless driver and their tests
# build, link and start without them.
add_library(tavlen_window STATIC gtk_shell.cpp run.cpp)
target_link_libraries(tavlen_window PUBLIC tavlen_app PkgConfig::WEBKITGTK)

if(TAVLEN_TESTS)
  add_test(NAME web_unit COMMAND ${TAVLEN_NPM} test WORKING_DIRECTORY ${TAVLEN_WEB_SOURCE})
  set_tests_properties(web_unit PROPERTIES LABELS "web" TIMEOUT 300)
  # web_<name> runs tests/<name>.test.mjs in Chromium against the built page; the arguments after the
  # name give it the programs it drives, as NAME=path settings of its environment.
  function(tavlen_browser_test name)
    add_test(NAME web_${name} COMMAND ${TAVLEN_NODE} --test tests/${name}.test.mjs WORKING_DIRECTORY ${TAVLEN_WEB_SOURCE})
    set(env "TAVLEN_WEB_DIST=${TAVLEN_WEB_DIST}" "TAVLEN_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts" ${ARGN})
    set_tests_properties(web_${name} PROPERTIES LABELS "web;browser" TIMEOUT 300 ENVIRONMENT "${env}")
  endfunction()
  set(invoke "TAVLEN_INVOKE=$<TARGET_FILE:tavlen-invoke>")
  set(scripted "TAVLEN_SCRIPTED_SERVER=$<TARGET_FILE:tavlen-scripted-server>")
  set(tailscale "TAVLEN_TAILSCALE_STANDIN=$<TARGET_FILE:tailscale-standin>")
  tavlen_browser_test(browser)
  tavlen_browser_test(access)
  tavlen_browser_test(git_core ${invoke})
  tavlen_browser_test(discovery_core ${invoke} ${scripted})
  tavlen_browser_test(chat_core ${invoke} ${scripted})
  tavlen_browser_test(skills_core ${invoke})
  foreach(name providers_core tasks_core compat_core github_core github_view_core)
    tavlen_browser_test(${name} ${invoke} ${scripted})
  endforeach()
  tavlen_browser_test(workspace_github_core ${invoke} ${scripted} "TAVLEN_GIT_SERVER=$<TARGET_FILE:tavlen-git-server>")
  tavlen_browser_test(remote_core ${invoke} ${tailscale})
  tavlen_browser_test(remote_route_core ${invoke} ${tailscale} ${scripted})
  tavlen_browser_test(pull_core ${invoke} ${scripted} "TAVLEN_GH_STANDIN=$<TARGET_FILE:gh-standin>"
                      "TAVLEN_SSH_STANDIN=$<TARGET_FILE:ssh-standin>")
  foreach(name team_review_core team_job_core team_core team_direct_core task_run_core issue_start_core chat_output_core model_choice_core
               team_job_failure_core navigation_core)
    tavlen_browser_test(${name} ${invoke} ${scripted})
  endforeach()
endif()

if(TARGET app_tests)
  target_sources(app_tests PRIVATE web_assets_test.cpp)
  target_link_libraries(app_tests PRIVATE OpenSSL::Crypto)
  target_compile_definitions(app_tests PRIVATE TAVLEN_WEB_DIST="${TAVLEN_WEB_DIST}")
endif()

# The window itself, under Xvfb with a private session bus; few tests, all labelled "gui". WebKit's
# sandbox and GPU compositing do not work under Xvfb as root, so the test environment (only) turns
# them off.
if(TAVLEN_TESTS)
  add_executable(app_gui_tests gtk_shell_test.cpp run_gui_test.cpp workspace_gui_test.cpp release_gui_test.cpp
                             chat_gui_test.cpp remote_gui_test.cpp)
  target_link_libraries(app_gui_tests PRIVATE tavlen_window tavlen_testing_gui GTest::gtest_main GTest::gmock)
  # The release program is the one `make run` builds, in the release preset's own folder.
  target_compile_definitions(app_gui_tests PRIVATE TAVLEN_BINARY="$<TARGET_FILE:tavlen>"
    TAVLEN_RELEASE_BINARY="${PROJECT_SOURCE_DIR}/build/release/tavlen"
    TAVLEN_REPLY_LOG_SHIM="$<TARGET_FILE:tavlen_bridge_reply_log>"
    TAVLEN_TAILSCALE_STANDIN="$<TARGET_FILE:tailscale-standin>")
  add_dependencies(app_gui_tests tavlen tavlen_bridge_reply_log tailscale-standin)
  find_program(TAVLEN_XVFB_RUN xvfb-run REQUIRED)
  find_program(TAVLEN_DBUS_RUN_SESSION dbus-run-session REQUIRED)
  set(TAVLEN_GUI_ENV
    "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1"
    "WEBKIT_DISABLE_COMPOSITING_MODE=1"
    "LIBGL_ALWAYS_SOFTWARE=1"
    "GDK_BACKEND=x11"
    "NO_AT_BRIDGE=1"
    "TAVLEN_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts")
  # One process per test: a process runs one GtkApplication.
  foreach(pair IN ITEMS "shell=Opener.*:GtkShellWindow.*" "program=ProgramWindow.*" "workspace=ProgramWorkspace.*"
                       "git=ProgramGit.*" "outside_changes=ProgramOutsideChanges.*" "release=ReleaseProgram.*"
                       "edit_cycles=ProgramEditCycles.*" "providers=ProgramProviders.*"
                       "current_views=ProgramCurrentViews.*" "compat=ProgramCompat.*"
                       "chat_reply=ProgramChat.Streams*" "chat_steering=ProgramChat.Declines*"
                       "remote=ProgramRemote.*")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 filter)
    add_test(NAME app_gui_${name}
      COMMAND ${TAVLEN_XVFB_RUN} -a -s "-screen 0 1600x1000x24" ${TAVLEN_DBUS_RUN_SESSION} --
              $<TARGET_FILE:app_gui_tests> --gtest_filter=${filter})
    set_tests_properties(app_gui_${name} PROPERTIES LABELS "gui" TIMEOUT 300 ENVIRONMENT "${TAVLEN_GUI_ENV}")
  endforeach()
  # Two hundred rounds through the page under sanitizers on a loaded machine.
  set_tests_properties(app_gui_edit_cycles PROPERTIES TIMEOUT 900)
  # The longest tests start first, so a run on few cores does not end on one of them alone (ctest
  # orders by these costs until it has timings of its own).
  set_tests_properties(app_gui_edit_cycles PROPERTIES COST 130)
  set_tests_properties(web_browser web_access web_git_core PROPERTIES COST 50)
  set_tests_properties(web_discovery_core app_gui_shell app_gui_program app_gui_workspace app_gui_git
                       app_gui_providers app_gui_current_views app_gui_release app_gui_compat app_gui_chat_reply
                       app_gui_chat_steering PROPERTIES COST 15)
  # The release program is brought up to date first (nothing to do after `make test`, which builds it
  # as `make run` does), so a test run never passes on a stale or missing one.
  add_test(NAME release_program_build
    COMMAND sh -c "{ test -f build/release/build.ninja || ${CMAKE_COMMAND} --preset release; } && ${CMAKE_COMMAND} --build --preset release -j 3"
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(release_program_build PROPERTIES FIXTURES_SETUP release_program LABELS "gui" TIMEOUT 3600)
  set_tests_properties(app_gui_release PROPERTIES FIXTURES_REQUIRED release_program)
endif()
