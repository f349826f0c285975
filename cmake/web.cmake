# The build for the web (scripts/web, through emcmake and emscripten's own
# toolchain file): the program as hello-pulse.js and .wasm, its two data files
# packed beside them as hello-pulse.data, and a page of ours that starts it
# (dist/web/index.html); a zip of the page with everything it loads.

# Asyncify: the library's wait for an event sleeps, and so hands the browser
# back its thread, as SDL's swap of the frame does. Only the calls on the way
# to those two sleeps are rewritten for it: the program's main, its frame, and
# the library's and SDL's functions that reach a sleep through a pointer (its
# drivers). Left to itself, Asyncify would take every call through a pointer
# for a way to a sleep, and rewrite most of the library. The optimiser inlines
# draw_frame, al_flip_display and SDL_GL_SwapWindow into the next function
# named, and the link warns that it found no such function: they stay named
# for a toolchain that keeps them. FULL_ES2: the library draws from
# client-side arrays, which WebGL has only through emscripten's emulation.
# EXIT_RUNTIME: the page learns the exit status. Emscripten 3.1.6 leaves out
# two of its own functions that SDL's sound calls from JavaScript (later ones
# find them themselves); their names start with "$", which CMake would double
# on the command line, so emscripten reads them from a file, as it does the
# rewritten functions.
set(funcs "${PROJECT_BINARY_DIR}/library-funcs.json")
file(WRITE "${funcs}" "[\"$autoResumeAudioContext\", \"$dynCall\"]\n")
set(sleepers "${PROJECT_BINARY_DIR}/asyncify-add.json")
file(WRITE "${sleepers}" "[\"main\", \"draw_frame*\", \"al_wait_for_event\", \"al_rest\", \"al_flip_display\", "
                         "\"sdl_flip_display\", \"SDL_GL_SwapWindow\", \"SDL_GL_SwapWindowWithResult\"]\n")

# The font holds only what the greeting draws (src/greeting/frame.cpp), with
# its outlines, hinting, kerning pairs and metrics as they are, so it draws the
# same pixels; its names, the licence among them, are kept whole.
find_program(HELLO_PULSE_PYFTSUBSET pyftsubset REQUIRED)
set(greeting_chars "Hello Dr. Brackwen!")
set(font "${PROJECT_BINARY_DIR}/Verdana-greeting.ttf")
add_custom_command(
    OUTPUT "${font}"
    COMMAND "${HELLO_PULSE_PYFTSUBSET}" "${HELLO_PULSE_FONT}" "--text=${greeting_chars}" --legacy-kern
            --notdef-outline --name-IDs=* --name-languages=* --drop-tables+=FFTM "--output-file=${font}"
    DEPENDS "${HELLO_PULSE_FONT}"
    COMMENT "Keeping the greeting's glyphs of ${HELLO_PULSE_FONT} as Verdana.ttf for the page"
    VERBATIM
)
add_custom_target(hello-pulse-web-font DEPENDS "${font}")
add_dependencies(hello-pulse hello-pulse-web-font)

set(data "${font}" "${PROJECT_BINARY_DIR}/Sensors7secs.wav")
target_link_options(
    hello-pulse PRIVATE -sASYNCIFY -sASYNCIFY_IGNORE_INDIRECT=1 "-sASYNCIFY_ADD=@${sleepers}" -sFULL_ES2=1
    -sALLOW_MEMORY_GROWTH=1 -sEXIT_RUNTIME=1 -sENVIRONMENT=web -sMALLOC=emmalloc
    "-sDEFAULT_LIBRARY_FUNCS_TO_INCLUDE=@${funcs}"
    # At the root of the page's file system, which the program makes current.
    "SHELL:--preload-file ${font}@/Verdana.ttf"
    "SHELL:--preload-file ${PROJECT_BINARY_DIR}/Sensors7secs.wav@/Sensors7secs.wav"
)
set_property(TARGET hello-pulse APPEND PROPERTY LINK_DEPENDS ${data})

# ---- Zip ----

install(FILES dist/web/index.html "${PROJECT_BINARY_DIR}/hello-pulse.js" "${PROJECT_BINARY_DIR}/hello-pulse.wasm"
              "${PROJECT_BINARY_DIR}/hello-pulse.data" DESTINATION .)
set(hello_pulse_zip web)
include(cmake/zip.cmake)
