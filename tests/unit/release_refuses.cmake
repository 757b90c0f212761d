# Configures a release build with one option a release must not carry, in a
# scratch folder, and expects the configuration to stop with EXPECTED.
# cmake -DSOURCE=<checkout> -DSCRATCH=<folder> -DOPTION=<name> -DEXPECTED=<text> -DCXX=<compiler> -P release_refuses.cmake
file(REMOVE_RECURSE ${SCRATCH})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${SCRATCH} -G Ninja -DCMAKE_CXX_COMPILER=${CXX}
          -DCORVANE_RELEASE_CHECKS=ON -DCORVANE_TESTS=OFF -D${OPTION}=ON
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors)
file(REMOVE_RECURSE ${SCRATCH})
if(result EQUAL 0)
  message(FATAL_ERROR "a release configuration accepted ${OPTION}")
endif()
string(FIND "${errors}" "${EXPECTED}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "a release configuration with ${OPTION} stopped for another reason:\n${errors}")
endif()
