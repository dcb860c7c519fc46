# Generates the parts of the Windows resources that have a single source
# elsewhere, at build time:
#   strings.rc  the two string blocks (ids 129.. Chinese, 238.. English)
#               from texts.inc, the same file the portable text table uses;
#   icon.rc     icon 152 (RT_GROUP_ICON with one 32 x 32, 32 bpp RT_ICON)
#               from the character picture in icon152.txt.
#
#   cmake -DTEXTS=texts.inc -DICON=icon152.txt -DOUT_DIR=dir -P gen_resources.cmake

cmake_minimum_required(VERSION 3.22)

foreach(var TEXTS ICON OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "gen_resources.cmake: ${var} is not set")
  endif()
endforeach()

set(ZH_BASE 129)
set(EN_BASE 238)
set(TEXT_COUNT 18)
# Texts added after the first 18, from index 100 on, in blocks of their own.
set(ADDED_FIRST 100)
set(ADDED_ZH_BASE 200)
set(ADDED_EN_BASE 300)

# --- Strings -----------------------------------------------------------------

# A C string body (as in texts.inc) as an .rc string body: the same escapes
# for CR, LF, tab and backslash; a quote is doubled. Anything else would mean
# different things to the two compilers, so it is refused.
function(c_to_rc_string body out)
  string(REGEX MATCHALL "\\\\." escapes "${body}")
  foreach(escape IN LISTS escapes)
    if(NOT escape MATCHES "^\\\\[rnt\\\\\"]$")
      message(FATAL_ERROR "texts.inc: escape ${escape} is not supported in resources")
    endif()
  endforeach()
  string(REPLACE "\\\"" "\"\"" body "${body}")
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

file(READ "${TEXTS}" texts_content)
if(texts_content MATCHES ";")
  # CMake lists split on it; no text has one today.
  message(FATAL_ERROR "texts.inc: a ';' cannot pass through this generator")
endif()
string(REPLACE "\n" ";" text_lines "${texts_content}")

set(string_lines "")
set(seen "")
set(added "")
set(string_pattern "L\"((\\\\.|[^\"\\\\])*)\"")
foreach(line IN LISTS text_lines)
  if(NOT line MATCHES "^VARNIX_TEXT\\(")
    continue()
  endif()
  if(NOT line MATCHES "^VARNIX_TEXT\\(([0-9]+), ${string_pattern}, ${string_pattern}\\)[ \t\r]*$")
    message(FATAL_ERROR "texts.inc: cannot read line: ${line}")
  endif()
  set(index ${CMAKE_MATCH_1})
  set(zh "${CMAKE_MATCH_2}")
  set(en "${CMAKE_MATCH_4}")
  if(index IN_LIST seen OR (index GREATER_EQUAL TEXT_COUNT AND index LESS ADDED_FIRST))
    message(FATAL_ERROR "texts.inc: index ${index} repeated or out of range")
  endif()
  c_to_rc_string("${zh}" zh_rc)
  c_to_rc_string("${en}" en_rc)
  if(index LESS TEXT_COUNT)
    list(APPEND seen ${index})
    math(EXPR zh_id "${ZH_BASE} + ${index}")
    math(EXPR en_id "${EN_BASE} + ${index}")
  else()
    list(APPEND added ${index})
    math(EXPR zh_id "${ADDED_ZH_BASE} + ${index}")
    math(EXPR en_id "${ADDED_EN_BASE} + ${index}")
  endif()
  string(APPEND zh_block "  ${zh_id}, \"${zh_rc}\"\n")
  string(APPEND en_block "  ${en_id}, \"${en_rc}\"\n")
endforeach()
list(LENGTH seen count)
if(NOT count EQUAL TEXT_COUNT)
  message(FATAL_ERROR "texts.inc: ${count} texts, ${TEXT_COUNT} expected")
endif()

file(WRITE "${OUT_DIR}/strings.rc.new"
"#pragma code_page(65001)
// Generated from app/resources/texts.inc by gen_resources.cmake.

STRINGTABLE
BEGIN
${zh_block}END

STRINGTABLE
BEGIN
${en_block}END
")

# --- Icon --------------------------------------------------------------------

file(STRINGS "${ICON}" icon_lines ENCODING UTF-8)
set(rows "")
foreach(line IN LISTS icon_lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  elseif(line MATCHES "^([A-Z]) #([0-9A-Fa-f][0-9A-Fa-f])([0-9A-Fa-f][0-9A-Fa-f])([0-9A-Fa-f][0-9A-Fa-f])")
    set(colour_${CMAKE_MATCH_1} "${CMAKE_MATCH_2};${CMAKE_MATCH_3};${CMAKE_MATCH_4}")
  elseif(line MATCHES "^[.A-Z]+$")
    string(LENGTH "${line}" width)
    if(NOT width EQUAL 32)
      message(FATAL_ERROR "icon152.txt: a row of ${width} pixels: ${line}")
    endif()
    list(APPEND rows "${line}")
  else()
    message(FATAL_ERROR "icon152.txt: cannot read line: ${line}")
  endif()
endforeach()
list(LENGTH rows height)
if(NOT height EQUAL 32)
  message(FATAL_ERROR "icon152.txt: ${height} rows, 32 expected")
endif()

# The image: BITMAPINFOHEADER with twice the height (colour image, then
# mask), the BGRA pixels bottom row first, then the 1-bit transparency mask
# (1 = transparent), also bottom row first. The .rc gets it as 16-bit words.
set(ICON_BYTES 4264)  # 40 + 32 * 32 * 4 + 32 * 4
set(words "0x0028, 0x0000, 0x0020, 0x0000, 0x0040, 0x0000, 0x0001, 0x0020, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000")
set(mask_words "")
foreach(y RANGE 31 0 -1)
  list(GET rows ${y} row)
  set(pixels "")
  set(mask 0)
  foreach(x RANGE 0 31)
    string(SUBSTRING "${row}" ${x} 1 c)
    math(EXPR mask "(${mask} << 1) & 0xFFFFFFFF")
    if(c STREQUAL ".")
      math(EXPR mask "${mask} | 1")
      string(APPEND pixels ", 0x0000, 0x0000")
    else()
      if(NOT DEFINED colour_${c})
        message(FATAL_ERROR "icon152.txt: no colour for '${c}'")
      endif()
      list(GET colour_${c} 0 r)
      list(GET colour_${c} 1 g)
      list(GET colour_${c} 2 b)
      string(APPEND pixels ", 0x${g}${b}, 0xFF${r}")
    endif()
  endforeach()
  string(APPEND words "${pixels}\n ")
  # Mask bytes are read most significant bit first, in memory order; the
  # words of the .rc are little-endian.
  math(EXPR b0 "(${mask} >> 24) & 0xFF")
  math(EXPR b1 "(${mask} >> 16) & 0xFF")
  math(EXPR b2 "(${mask} >> 8) & 0xFF")
  math(EXPR b3 "${mask} & 0xFF")
  math(EXPR w0 "(${b1} << 8) | ${b0}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR w1 "(${b3} << 8) | ${b2}" OUTPUT_FORMAT HEXADECIMAL)
  string(APPEND mask_words ", ${w0}, ${w1}")
endforeach()
string(APPEND words "${mask_words}")

file(WRITE "${OUT_DIR}/icon.rc.new"
"// Generated from app/resources/icon152.txt by gen_resources.cmake.

// The image (RT_ICON 1), ${ICON_BYTES} bytes.
1 3
BEGIN
  ${words}
END

// Icon 152 (RT_GROUP_ICON): one entry, 32 x 32, 1 plane, 32 bpp, image 1.
152 14
BEGIN
  0, 1, 1, 0x2020, 0x0000, 1, 32, ${ICON_BYTES}, 0, 1
END
")

# Touch the outputs only when they change, so the resources are not
# recompiled for nothing.
foreach(name strings.rc icon.rc)
  file(COPY_FILE "${OUT_DIR}/${name}.new" "${OUT_DIR}/${name}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT_DIR}/${name}.new")
endforeach()
