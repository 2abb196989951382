# cmake -DIN=file -DOUT=file.cpp -DFUNC=name -P EmbedText.cmake
# Writes a source file whose function returns the bytes of IN as a std::string_view.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.new" "// Generated from ${IN}; do not edit.\n#include <string_view>\n\nnamespace {\nconst char kText[] = {\n${bytes}0};\n}  // namespace\n\nstd::string_view ${FUNC}() { return {kText, sizeof kText - 1}; }\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
