# Writes the page into a header as one raw string literal (split in pieces: compilers limit the
# length of one literal).
file(READ ${IN} page)
string(LENGTH "${page}" length)
set(out "// Generated from page/index.html at build time.\n#pragma once\nnamespace console {\ninline const char* const kPage =\n")
set(at 0)
while(at LESS length)
  string(SUBSTRING "${page}" ${at} 8000 piece)
  string(APPEND out "R\"tripline_page(${piece})tripline_page\"\n")
  math(EXPR at "${at} + 8000")
endwhile()
string(APPEND out ";\n}  // namespace console\n")
file(WRITE ${OUT}.tmp "${out}")
file(RENAME ${OUT}.tmp ${OUT})
