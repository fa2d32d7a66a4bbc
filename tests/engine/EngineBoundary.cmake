# Fails when a source file under engine/ includes anything under app/: the engine is built and
# tested without the shell, so the shell may use the engine but never the other way round.
# Run as: cmake -DENGINE_DIR=<engine folder> -P EngineBoundary.cmake

file(GLOB_RECURSE sources "${ENGINE_DIR}/*.h" "${ENGINE_DIR}/*.cpp")
set(offenders "")
foreach(source IN LISTS sources)
    file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]app/")
    foreach(line IN LISTS lines)
        file(RELATIVE_PATH name "${ENGINE_DIR}" "${source}")
        list(APPEND offenders "engine/${name}: ${line}")
    endforeach()
endforeach()

if(offenders)
    list(JOIN offenders "\n  " text)
    message(FATAL_ERROR "The engine includes shell headers:\n  ${text}")
endif()
message(STATUS "${CMAKE_CURRENT_LIST_FILE}: no file under engine/ includes app/")
