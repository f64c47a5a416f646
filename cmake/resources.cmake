# Everything the program carries besides its code: the title's two packages
# (resources "PKG"/"S1" and "PKG"/"S2"), its icon and its version block.
# Checks what the publisher configured (release_options.cmake) and sets
# LAUNCHER_RESOURCE_SCRIPT to the generated resource script.

enable_language(RC)

include(${CMAKE_CURRENT_LIST_DIR}/release_options.cmake)
foreach(name S1 S2)
  get_filename_component(LAUNCHER_PAYLOAD_${name} "${LAUNCHER_PAYLOAD_DIR}/${name}.PKG" ABSOLUTE)
endforeach()
get_filename_component(icon "${LAUNCHER_ICON}" ABSOLUTE)
set(resource_files "${LAUNCHER_PAYLOAD_S1}" "${LAUNCHER_PAYLOAD_S2}" "${icon}")

# Texts as the resource script writes them: a double quote doubled, a
# backslash escaped. The script is read as UTF-8 and stored as UTF-16, so
# any letter comes back as it was configured.
function(resource_text out value what)
  launcher_one_line("${value}" ${what})
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\"\"" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
resource_text(rc_icon "${icon}" LAUNCHER_ICON)
resource_text(rc_s1 "${LAUNCHER_PAYLOAD_S1}" LAUNCHER_PAYLOAD_DIR)
resource_text(rc_s2 "${LAUNCHER_PAYLOAD_S2}" LAUNCHER_PAYLOAD_DIR)
resource_text(rc_version "${LAUNCHER_VERSION}" LAUNCHER_VERSION)
resource_text(rc_product_name "${LAUNCHER_PRODUCT_NAME}" LAUNCHER_PRODUCT_NAME)
# A diagnostic build says so in the file's Properties too.
set(file_description "${LAUNCHER_FILE_DESCRIPTION}")
if(LAUNCHER_TRACE)
  string(APPEND file_description "${LAUNCHER_DIAGNOSTIC_DESCRIPTION}")
endif()
resource_text(rc_file_description "${file_description}" LAUNCHER_FILE_DESCRIPTION)
resource_text(rc_company_name "${LAUNCHER_COMPANY_NAME}" LAUNCHER_COMPANY_NAME)
resource_text(rc_copyright "${LAUNCHER_COPYRIGHT}" LAUNCHER_COPYRIGHT)
resource_text(rc_output_name "${LAUNCHER_OUTPUT_NAME}" LAUNCHER_OUTPUT_NAME)

# A release's build carries the record of what it was built from
# (publishing/build_record.py), which the signature then covers; other
# builds carry none, and are as they were without it.
set(rc_build_record "")
if(LAUNCHER_BUILD_RECORD)
  get_filename_component(build_record "${LAUNCHER_BUILD_RECORD}" ABSOLUTE)
  if(NOT EXISTS "${build_record}" OR IS_DIRECTORY "${build_record}")
    message(FATAL_ERROR "LAUNCHER_BUILD_RECORD: ${build_record} is not a file.")
  endif()
  resource_text(rc_record_file "${build_record}" LAUNCHER_BUILD_RECORD)
  set(rc_build_record "RECORD BUILD \"${rc_record_file}\"")
  list(APPEND resource_files "${build_record}")
endif()

# Re-check the files when they change, and embed them anew.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${resource_files})
set(LAUNCHER_RESOURCE_SCRIPT "${CMAKE_CURRENT_BINARY_DIR}/launcher.rc")
configure_file(launcher/resources/launcher.rc.in "${LAUNCHER_RESOURCE_SCRIPT}" @ONLY)
set_source_files_properties("${LAUNCHER_RESOURCE_SCRIPT}" PROPERTIES OBJECT_DEPENDS "${resource_files}")
