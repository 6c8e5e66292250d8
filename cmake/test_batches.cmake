# The test sources compiled together when TVL_UNITY_TESTS is on, one
# tvl_test_batch() per unit, each source named from its library's folder. A
# source listed nowhere compiles alone, as a new test does until it is
# added here.
#
# Sources in one unit see each other's names, so a unit holds only sources
# that cannot change each other's meaning:
# - none defines a helper whose name appears anywhere in another (an
#   overload of a neighbour's helper could be chosen silently);
# - all have the same `using namespace` lines (the literals' aside);
# - none defines a macro or includes Xlib, whose None, Bool and Status
#   would rename a neighbour's names.
# A clash of types or variables fails to compile and is not checked here.
# scripts/test_batches.py rewrites the units below from a build without
# TVL_UNITY_TESTS; run it when tests are added or their helpers renamed.

# tvl_test_batch(<test target> <source>...): one unit of that target.
function(tvl_test_batch target)
  get_property(units GLOBAL PROPERTY TVL_TEST_UNITS_${target})
  list(LENGTH units n)
  set_property(GLOBAL APPEND PROPERTY TVL_TEST_UNITS_${target} ${n})
  set_property(GLOBAL PROPERTY TVL_TEST_UNIT_${target}_${n} ${ARGN})
endfunction()

# Applies the units listed for a test target; called where it is made.
function(tvl_test_batches target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  get_property(units GLOBAL PROPERTY TVL_TEST_UNITS_${target})
  foreach(n IN LISTS units)
    get_property(files GLOBAL PROPERTY TVL_TEST_UNIT_${target}_${n})
    list(TRANSFORM files PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    # A source renamed or removed would otherwise leave its unit short with
    # nothing said.
    foreach(f IN LISTS files)
      if(NOT EXISTS ${f})
        message(FATAL_ERROR "cmake/test_batches.cmake lists ${f}, which does not exist: run scripts/test_batches.py")
      endif()
    endforeach()
    set_source_files_properties(${files} PROPERTIES UNITY_GROUP ${target}_${n})
  endforeach()
endfunction()

# The units.
tvl_test_batch(util_tests
  folder_reader_test.cpp
  fs_test.cpp
  log_test.cpp
  memory_test.cpp
  mounts_test.cpp
  pool_test.cpp
  thread_name_test.cpp
  unix_socket_test.cpp)
tvl_test_batch(engine_tests
  config/config_test.cpp
  entry/entry_test.cpp
  fsevents/inotify_translate_test.cpp
  query/finder_test.cpp
  query/pattern_test.cpp
  reconcile/reconcile_test.cpp
  watcher/dir_batcher_test.cpp
  watcher/dir_diff_test.cpp)
tvl_test_batch(protocol_tests
  frame_test.cpp
  json_quick_test.cpp
  json_write_test.cpp
  messages_test.cpp)
tvl_test_batch(client_tests
  app_calls_test.cpp
  client_test.cpp
  offline_test.cpp
  paths_test.cpp)
tvl_test_batch(daemon_tests
  change_loop_test.cpp
  state_test.cpp)
tvl_test_batch(daemon_tests
  clean_stop_test.cpp
  dispatch_test.cpp
  request_threads_test.cpp
  write_policy_test.cpp)
tvl_test_batch(daemon_tests
  gaps_file_test.cpp
  volumes/volumes_e2e_test.cpp)
tvl_test_batch(cli_tests
  deep_folders_e2e_test.cpp
  restart_e2e_test.cpp)
tvl_test_batch(app_tests
  home_test.cpp
  hotkey/hotkey_rebind_test.cpp
  platform/xdg_opener_test.cpp)
tvl_test_batch(app_tests
  hotkey/hotkey_runtime_test.cpp
  hotkey/key_repeat_test.cpp
  hotkey/x11_keycode_names_test.cpp
  platform/area_test.cpp
  platform/dbus_reveal_test.cpp
  platform/input_method_test.cpp
  platform/picture_test.cpp)
tvl_test_batch(app_tests
  platform/stb_preview_test.cpp
  platform/x11_clipboard_test.cpp
  tray/tray_test.cpp)
tvl_test_batch(app_ui_tests
  app_test.cpp
  app_update_test.cpp
  host/font_dirs_test.cpp
  host/font_file_test.cpp
  host/fonts_test.cpp
  icons/icon_cache_test.cpp
  opener_test.cpp
  palette/mascot_theme_test.cpp)
tvl_test_batch(app_ui_tests
  host/host_modal_test.cpp
  palette/palette_test.cpp
  query_worker_test.cpp
  results/menu_actions_test.cpp
  results/selection_test.cpp
  settings/folder_browser_test.cpp
  settings/settings_controls_test.cpp
  widgets/confirm_alert_test.cpp)
tvl_test_batch(app_ui_tests
  hotkey_recording_test.cpp
  widgets/text_field_test.cpp)
