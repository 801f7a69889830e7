# The real window under Xvfb, driven through WebKitWebDriver: programs built with the shell's
# automation (test builds only), and a check that the product holds none of it.
if(NOT ORVANTA_SANITIZE STREQUAL "thread")
  set(e2e_dir ${CMAKE_CURRENT_LIST_DIR})
  set(e2e_out ${CMAKE_BINARY_DIR}/e2e)
  find_program(ORVANTA_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

  # The page with one byte of its inline script changed after hashing.
  orvanta_gui_page_assets(orvanta_gui_config_tampered ${CMAKE_BINARY_DIR}/page_final_tampered --tamper-inline)

  # One object for both programs: they differ only in the page assets they link.
  add_library(shell_test_app_main OBJECT ${e2e_dir}/shell_test_app.cpp)
  target_include_directories(shell_test_app_main PRIVATE ${PROJECT_SOURCE_DIR}/orvanta_gui)
  target_link_libraries(shell_test_app_main PRIVATE orvanta_gui_shell_automation)
  foreach(variant shell_test_app shell_test_app_tampered)
    add_executable(${variant} $<TARGET_OBJECTS:shell_test_app_main>)
    target_link_libraries(${variant} PRIVATE orvanta_gui_shell_automation)
  endforeach()
  target_link_libraries(shell_test_app PRIVATE orvanta_gui_config)
  target_link_libraries(shell_test_app_tampered PRIVATE orvanta_gui_config_tampered)

  set(e2e_env "ORVANTA_RELAY_HOST=${ORVANTA_RELAY_HOST};ASAN_OPTIONS=detect_leaks=0")
  foreach(case bridge navigation page window no_display)
    add_test(NAME e2e_shell_${case}
      COMMAND ${ORVANTA_PYTHON3} ${e2e_dir}/shell_e2e.py ${case} $<TARGET_FILE:shell_test_app>
              ${CMAKE_BINARY_DIR}/page_final ${e2e_out})
  endforeach()
  add_test(NAME e2e_shell_tampered
    COMMAND ${ORVANTA_PYTHON3} ${e2e_dir}/shell_e2e.py tampered $<TARGET_FILE:shell_test_app_tampered>
            ${CMAKE_BINARY_DIR}/page_final_tampered ${e2e_out})
  # The display-heavy tests run one at a time, some 200 s in all: a cost above the unit tests'
  # keeps that chain going from the start of a run.
  set_tests_properties(e2e_shell_bridge e2e_shell_navigation e2e_shell_page e2e_shell_window e2e_shell_no_display e2e_shell_tampered
    PROPERTIES TIMEOUT 120 ENVIRONMENT "${e2e_env}" RESOURCE_LOCK e2e_display_heavy COST 500)

  # The application itself, built with the automation shell.
  add_executable(orvanta-gui-automation $<TARGET_OBJECTS:orvanta_gui_main>)
  target_link_libraries(orvanta-gui-automation PRIVATE orvanta_gui_core orvanta_gui_shell_automation
    orvanta_gui_config)
  foreach(case ladder relay_down first_events blank_symbol garbage_settings no_secret_service connect depth_keys
               always_on_top tunnel settings relay_outage)
    set(wrap)
    if(case STREQUAL "settings")
      # Its own private bus with gnome-keyring, shared by both launches of the app and secret-tool.
      set(wrap ${PROJECT_SOURCE_DIR}/tests/support/with_secret_service.sh keyring)
    endif()
    add_test(NAME e2e_app_${case}
      COMMAND ${wrap} ${ORVANTA_PYTHON3} ${e2e_dir}/app_e2e.py ${case} $<TARGET_FILE:orvanta-gui-automation>
              ${QUIC_RELAY_PEER} ${e2e_out})
    set_tests_properties(e2e_app_${case} PROPERTIES TIMEOUT 120 ENVIRONMENT "${e2e_env}"
      RESOURCE_LOCK e2e_display_heavy COST 500)
  endforeach()
  add_test(NAME e2e_app_command_line
    COMMAND ${ORVANTA_PYTHON3} ${e2e_dir}/app_e2e.py command_line $<TARGET_FILE:orvanta-gui> ${QUIC_RELAY_PEER}
            ${e2e_out})
  add_test(NAME e2e_app_no_display
    COMMAND ${ORVANTA_PYTHON3} ${e2e_dir}/app_e2e.py no_display $<TARGET_FILE:orvanta-gui> ${QUIC_RELAY_PEER}
            ${e2e_out})
  set_tests_properties(e2e_app_command_line e2e_app_no_display PROPERTIES TIMEOUT 60 ENVIRONMENT "${e2e_env}")

  # Automation stays out of the product: the plain shell and the product binary must not
  # reference WebKit's automation entry, which the test shell does.
  add_test(NAME product_has_no_automation
    COMMAND ${e2e_dir}/no_automation.sh $<TARGET_FILE:orvanta_gui_shell_automation>
            $<TARGET_FILE:orvanta_gui_shell> $<TARGET_FILE:orvanta-gui>)
endif()
