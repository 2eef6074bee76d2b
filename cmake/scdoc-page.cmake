# Renders one manual page: scdoc turns the source into roff, then gzip -9n
# compresses it as Debian installs manual pages (no name or time stamp in
# the header, so the same source gives the same bytes).
#   cmake -DSCDOC=... -DGZIP=... -DIN=page.1.scd -DOUT=page.1 -DVERSION=... -P scdoc-page.cmake
# writes OUT and OUT.gz. @VERSION@ in the source becomes VERSION.
cmake_minimum_required(VERSION 3.20)
file(READ "${IN}" text)
string(REPLACE [[@VERSION@]] "${VERSION}" text "${text}")
file(WRITE "${OUT}.scd" "${text}")
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${OUT}.scd" OUTPUT_FILE "${OUT}"
                RESULT_VARIABLE result ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "scdoc could not render ${IN}:\n${error}")
endif()
execute_process(COMMAND "${GZIP}" -9 -n -c "${OUT}" OUTPUT_FILE "${OUT}.gz" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${OUT}.gz")
  message(FATAL_ERROR "gzip could not compress ${OUT}")
endif()
