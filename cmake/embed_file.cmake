# Turns a file into a C++ source defining deformhost::<NAME> (its bytes) and
# deformhost::<NAME>Size. Run as a script:
#   cmake -DINPUT=file -DOUTPUT=source.cpp -DNAME=kEmbeddedFont -P embed_file.cmake
# Every byte is a \x escape, so no escape runs into the next character, and the lines
# are adjacent string literals, which compile far faster than a list of numbers.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR bytes "${digits} / 2")
string(REPEAT "[0-9a-f]" 128 line)
string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
string(REGEX REPLACE "([^\n]+)" "    \"\\1\"" hex "${hex}")
if(bytes EQUAL 0)
  set(hex "    \"\"")
endif()
get_filename_component(from "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Made from ${from} by cmake/embed_file.cmake; not edited by hand.\n"
  "#include <cstddef>\n\n"
  "namespace deformhost {\n\n"
  "extern const unsigned char ${NAME}[];\n"
  "extern const std::size_t ${NAME}Size;\n"
  "const unsigned char ${NAME}[] =\n${hex};\n"
  "const std::size_t ${NAME}Size = ${bytes};\n\n"
  "}  // namespace deformhost\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
