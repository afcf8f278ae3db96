# Turns a file into a C++ source defining SYMBOL, an array of the file's bytes
# followed by a zero byte (so that a text reads as a C string), and SYMBOLSize,
# the file's size. ELEMENT is the array's element type (default uint8_t) and
# SIZE_TYPE the size's (default size_t).
# Usage: cmake -DINPUT=file -DOUTPUT=file.cpp -DSYMBOL=kName [-DELEMENT=char] [-DSIZE_TYPE=uint32_t] -P embed.cmake
if(NOT ELEMENT)
  set(ELEMENT uint8_t)
endif()
if(NOT SIZE_TYPE)
  set(SIZE_TYPE size_t)
endif()
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line (CMake's expressions have no counted repeats).
string(REGEX REPLACE "(0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\n#include <cstdint>\n\n"
  "extern const ${ELEMENT} ${SYMBOL}[];\nextern const ${SIZE_TYPE} ${SYMBOL}Size;\n"
  "alignas(4) const ${ELEMENT} ${SYMBOL}[] = {\n${bytes}0};\nconst ${SIZE_TYPE} ${SYMBOL}Size = ${size};\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
