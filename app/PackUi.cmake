# Packs the page (ui/) into ui_dist.zip and compiles the archive into a source file.
# Run as: cmake -DUI_DIR=... -DOUT_DIR=... -P PackUi.cmake
#
# Archive members: index.html, the folder entry assets/ with the script (the bridge client
# followed by the page's own script) and the style sheet, and the two logo pictures.
# Output: OUT_DIR/ui_dist.zip, OUT_DIR/UiBinaryData.h, OUT_DIR/UiBinaryData.cpp
# (namespace UiBinaryData: ui_dist_zip, ui_dist_zipSize).

set(stage ${OUT_DIR}/ui_stage)
set(zip ${OUT_DIR}/ui_dist.zip)

file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/assets)

file(COPY ${UI_DIR}/index.html ${UI_DIR}/pegelwerk-logo.svg ${UI_DIR}/pegelwerk-logo-dark.svg DESTINATION ${stage})
file(READ ${UI_DIR}/src/bridge.js bridge)
file(READ ${UI_DIR}/src/app.js page)
file(WRITE ${stage}/assets/index.js "${bridge}\n${page}")
file(READ ${UI_DIR}/src/style.css style)
file(WRITE ${stage}/assets/index.css "${style}")

# A fixed time, so that the same sources give the same archive.
file(REMOVE ${zip})
execute_process(
    COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip "--mtime=2025-01-01 00:00:00 UTC"
            index.html assets pegelwerk-logo.svg pegelwerk-logo-dark.svg
    WORKING_DIRECTORY ${stage}
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "packing the page failed")
endif()

file(READ ${zip} hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")

file(WRITE ${OUT_DIR}/UiBinaryData.h.new
"// Generated from ui/ by app/PackUi.cmake: the page archive compiled into the program.
#pragma once

namespace UiBinaryData
{
    extern const char* const ui_dist_zip;
    extern const int ui_dist_zipSize;
}
")
file(WRITE ${OUT_DIR}/UiBinaryData.cpp.new
"// Generated from ui/ by app/PackUi.cmake.
#include \"UiBinaryData.h\"

namespace UiBinaryData
{
    static const unsigned char data[] = {
${bytes}
    };
    extern const char* const ui_dist_zip = reinterpret_cast<const char*> (data);
    extern const int ui_dist_zipSize = ${size};
}
")
foreach(name UiBinaryData.h UiBinaryData.cpp)
    file(COPY_FILE ${OUT_DIR}/${name}.new ${OUT_DIR}/${name} ONLY_IF_DIFFERENT)
    file(REMOVE ${OUT_DIR}/${name}.new)
endforeach()
