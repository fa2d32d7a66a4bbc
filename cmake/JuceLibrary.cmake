# Compiles the JUCE modules once into one static library, pw_juce, that the engine, the
# program, the tests and the benchmarks all link. The module targets are linked PRIVATE so
# that their sources are built into this library only; their definitions and include
# folders are handed on to everything that links pw_juce.

set(PW_JUCE_MODULES
    juce_core juce_events juce_data_structures juce_audio_basics juce_audio_formats
    juce_graphics juce_gui_basics juce_gui_extra juce_dsp juce_cryptography)

add_library(pw_juce STATIC)
foreach(module IN LISTS PW_JUCE_MODULES)
    target_link_libraries(pw_juce PRIVATE juce::${module})
    target_compile_definitions(pw_juce INTERFACE
        $<TARGET_PROPERTY:juce::${module},INTERFACE_COMPILE_DEFINITIONS>)
    target_include_directories(pw_juce SYSTEM INTERFACE
        $<TARGET_PROPERTY:juce::${module},INTERFACE_INCLUDE_DIRECTORIES>)
endforeach()

target_compile_definitions(pw_juce PUBLIC
    JUCE_STANDALONE_APPLICATION=1
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_USE_FLAC=1
    JUCE_USE_OGGVORBIS=0
    JUCE_USE_MP3AUDIOFORMAT=1
    JUCE_USE_LAME_AUDIO_FORMAT=1
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1
    $<$<CONFIG:Debug>:DEBUG=1 _DEBUG=1>
    $<$<NOT:$<CONFIG:Debug>>:NDEBUG=1>)
target_link_libraries(pw_juce PUBLIC PkgConfig::FLAC Threads::Threads ${CMAKE_DL_LIBS})
