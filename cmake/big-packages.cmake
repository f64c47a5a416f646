# Packages of a few megabytes for the test build that carries them
# (launcher-big), and its resource script: the program's own, with these in
# place of the title's packages. Sets LAUNCHER_BIG_RESOURCE_SCRIPT.

set(big_dir "${CMAKE_CURRENT_BINARY_DIR}/big-packages")
file(MAKE_DIRECTORY "${big_dir}")
# About 4 MB and 2 MB, each of its own bytes.
foreach(name_and_lines "S1;70000" "S2;35000")
  list(GET name_and_lines 0 name)
  list(GET name_and_lines 1 lines)
  set(file "${big_dir}/${name}.PKG")
  if(NOT EXISTS "${file}")
    string(REPEAT "A line of the ${name} package that the killed launcher writes.\r\n" ${lines} bytes)
    file(WRITE "${file}" "${bytes}")
  endif()
endforeach()

resource_text(rc_s1 "${big_dir}/S1.PKG" LAUNCHER_PAYLOAD_DIR)
resource_text(rc_s2 "${big_dir}/S2.PKG" LAUNCHER_PAYLOAD_DIR)
set(LAUNCHER_BIG_RESOURCE_SCRIPT "${CMAKE_CURRENT_BINARY_DIR}/launcher-big.rc")
configure_file(launcher/resources/launcher.rc.in "${LAUNCHER_BIG_RESOURCE_SCRIPT}" @ONLY)
