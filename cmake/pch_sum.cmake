# pch_sum.cmake: writes PCH.sum, the checksum the compiler cache hashes in
# place of the precompiled header PCH (cmake/pch.cmake): the compiler's
# version and the contents of every header that HEADER includes, without
# their paths, so that another clone of the same sources gets the same
# checksum and a changed header a new one. The flags the header was made with
# are in the hash of each source that uses it.
#   cmake -DCXX=compiler -DHEADER=file -DPCH=file -P pch_sum.cmake
execute_process(COMMAND ${CXX} -std=c++20 -x c++-header -M ${HEADER}
                OUTPUT_VARIABLE deps RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pch_sum: cannot list the headers of ${HEADER}: ${errors}")
endif()
execute_process(COMMAND ${CXX} --version OUTPUT_VARIABLE version)
# "target: dep dep \<newline> dep ...": the dependencies, one per item.
string(REGEX REPLACE "^[^:]*:" "" deps "${deps}")
string(REGEX REPLACE "\\\\\n" " " deps "${deps}")
string(REGEX REPLACE "[ \t\n]+" ";" deps "${deps}")
set(text "${version}")
foreach(file IN LISTS deps)
  if(file)
    file(SHA256 ${file} hash)
    string(APPEND text "${hash}\n")
  endif()
endforeach()
string(SHA256 sum "${text}")
file(WRITE ${PCH}.sum "${sum}\n")
