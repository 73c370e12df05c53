# Writes IN as a C++ raw string constant NAME into OUT.
file(READ ${IN} content)
set(delim "lumra_embed")
file(WRITE ${OUT} "#pragma once\n#include <string_view>\ninline constexpr std::string_view ${NAME} = R\"${delim}(${content})${delim}\";\n")
