# Checks of the build settings' form, shared by the configuration and its test.

# Stops the configuration unless `value` is https:// followed by a host and an optional :port.
function(presence_check_origin value what)
  if(NOT value MATCHES "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
    message(FATAL_ERROR "${what} must be https:// followed by a host name and an optional :port, "
                        "with no path and no trailing slash; got '${value}'")
  endif()
endfunction()

# Stops the configuration unless `value` is exactly 19 decimal digits.
function(presence_check_client_id value what)
  string(LENGTH "${value}" length)
  if(NOT value MATCHES "^[0-9]+$" OR NOT length EQUAL 19)
    message(FATAL_ERROR "${what} must be exactly 19 decimal digits; got '${value}'")
  endif()
endfunction()

# Script mode, for the test: cmake -DORIGIN=... -DCLIENT_ID=... -P build_settings.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  presence_check_origin("${ORIGIN}" PRESENCE_SERVICE_ORIGIN)
  presence_check_client_id("${CLIENT_ID}" PRESENCE_DEFAULT_CLIENT_ID)
endif()
