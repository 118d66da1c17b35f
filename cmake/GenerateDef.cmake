# Writes a module-definition file that exports every API function of the public header by its
# plain name: cmake -DHEADER=mirrane.h -DOUT=Mirrane.def -P GenerateDef.cmake
file(READ "${HEADER}" text)
string(REGEX MATCHALL "MIRRANE_CALL[ \t\r\n]+(CDExtraction[A-Za-z0-9_]+)[ \t\r\n]*\\(" calls "${text}")
set(body "LIBRARY Mirrane.dll\nEXPORTS\n")
foreach(call IN LISTS calls)
  string(REGEX REPLACE "^MIRRANE_CALL[ \t\r\n]+([A-Za-z0-9_]+).*" "\\1" name "${call}")
  string(APPEND body "    ${name}\n")
endforeach()
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
