# Sets QUILLO_UPDATER_TEST_SETTINGS_ENABLED: whether the updater's test-only settings are compiled in.
#
# Test-only: the environment variables QUILLOVOICE_UPDATER_ENDPOINT and QUILLOVOICE_UPDATER_PUBKEY
# stand in for the shell configuration's update endpoint and key (tools/dev-services, the
# end-to-end test), and QUILLOVOICE_UPDATER_IN_PLACE=1 installs in place (the restart's tests).
# They replace the trusted key, so they are compiled in only for the tests and the development
# build: AUTO (the default) turns them on for Debug and RelWithDebInfo alone, decided again at
# every configure, so a folder moved to another build type follows it. ON or OFF is the user's
# own choice; ON for a build meant for others (Release, MinSizeRel, None) stops the configure.
# A multi-config generator decides per configuration: AUTO for its Debug and RelWithDebInfo alone,
# and ON stops the configure when CMAKE_CONFIGURATION_TYPES holds a build meant for others.
#
# The result is ON or OFF, or under a multi-config generator with AUTO $<CONFIG:Debug,RelWithDebInfo>:
# read it as $<$<BOOL:${QUILLO_UPDATER_TEST_SETTINGS_ENABLED}>:...>.
set(updater_test_help
    "Read the updater's endpoint, key and in-place install from the environment (tests only): AUTO (on for Debug and RelWithDebInfo), ON or OFF")
# Folders configured before AUTO hold the former option's default, a BOOL with its own help text.
get_property(updater_test_old_help CACHE QUILLO_UPDATER_TEST_SETTINGS PROPERTY HELPSTRING)
if(updater_test_old_help STREQUAL "Read the updater's endpoint and key from the environment (tests only)")
  set(QUILLO_UPDATER_TEST_SETTINGS AUTO CACHE STRING "${updater_test_help}" FORCE)
endif()
set(QUILLO_UPDATER_TEST_SETTINGS AUTO CACHE STRING "${updater_test_help}")
set_property(CACHE QUILLO_UPDATER_TEST_SETTINGS PROPERTY STRINGS AUTO ON OFF)

string(TOUPPER "${QUILLO_UPDATER_TEST_SETTINGS}" updater_test_setting)
if(updater_test_setting MATCHES "^(ON|YES|TRUE|Y|1)$")
  set(updater_test_setting ON)
elseif(updater_test_setting MATCHES "^(OFF|NO|FALSE|N|0)$")
  set(updater_test_setting OFF)
elseif(NOT updater_test_setting STREQUAL "AUTO")
  message(FATAL_ERROR "QUILLO_UPDATER_TEST_SETTINGS is AUTO, ON or OFF, not \"${QUILLO_UPDATER_TEST_SETTINGS}\"")
endif()

get_property(updater_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(updater_multi_config)
  if(updater_test_setting STREQUAL "AUTO")
    set(updater_test_settings "$<CONFIG:Debug,RelWithDebInfo>")
  else()
    set(updater_test_settings ${updater_test_setting})
  endif()
  if(updater_test_settings STREQUAL "ON")
    foreach(updater_config IN LISTS CMAKE_CONFIGURATION_TYPES)
      string(TOUPPER "${updater_config}" updater_config_upper)
      if(updater_config_upper MATCHES "^(RELEASE|MINSIZEREL|NONE)$")
        message(FATAL_ERROR
                "QUILLO_UPDATER_TEST_SETTINGS=ON lets the environment replace the updater's trusted key, which "
                "the ${updater_config} configuration of CMAKE_CONFIGURATION_TYPES must not do: configure with "
                "-DQUILLO_UPDATER_TEST_SETTINGS=AUTO (or OFF), or with only development configurations")
      endif()
    endforeach()
  endif()
else()
  # The type asked for, before the top level's fallback to RelWithDebInfo for an empty one.
  string(TOUPPER "$CACHE{CMAKE_BUILD_TYPE}" updater_build_type)
  if(updater_test_setting STREQUAL "AUTO")
    if(updater_build_type MATCHES "^(DEBUG|RELWITHDEBINFO)$")
      set(updater_test_settings ON)
    else()
      set(updater_test_settings OFF)
    endif()
  else()
    set(updater_test_settings ${updater_test_setting})
  endif()
  if(updater_test_settings AND updater_build_type MATCHES "^(RELEASE|MINSIZEREL|NONE)$")
    message(FATAL_ERROR
            "QUILLO_UPDATER_TEST_SETTINGS=ON lets the environment replace the updater's trusted key, which a "
            "${CMAKE_BUILD_TYPE} build must not do: configure with -DQUILLO_UPDATER_TEST_SETTINGS=AUTO (or OFF)")
  endif()
endif()
set(QUILLO_UPDATER_TEST_SETTINGS_ENABLED ${updater_test_settings})
