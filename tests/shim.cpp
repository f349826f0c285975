// LD_PRELOAD interposer for what a healthy machine cannot provoke. It passes every call below on to the real
// library and appends the call's name to the file named by HELLO_SHIM_LOG, with the monotonic time for the
// timer's start, each flip (and the count of the last tick the loop took, and when the timer made it, so
// frames can be held against ticks), the loop's taking Escape or the close request, and the end of a run that
// got to its loop. It makes the one call named by HELLO_SHIM_FAIL fail instead (false or null), as the
// library would; HELLO_SHIM_STALL="N S" holds the N-th flip S seconds after its frame is shown, as a slow
// frame would.

#include <allegro5/allegro.h>
#include <allegro5/allegro_acodec.h>
#include <allegro5/allegro_audio.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_image.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>
#include <allegro5/allegro_video.h>
#include <dlfcn.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

void note(const char *name, bool timed = false, int64_t count = 0, double stamp = 0.0)
{
    const char *log = std::getenv("HELLO_SHIM_LOG");
    if (std::FILE *f = log ? std::fopen(log, "a") : nullptr) {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        // A lost log line shows as a failed check on the log, not here.
        (void)std::fprintf(f, timed ? "%s %ld.%09ld %lld %.9f\n" : "%s\n", name, static_cast<long>(t.tv_sec),
                           t.tv_nsec, static_cast<long long>(count), stamp);
        (void)std::fclose(f);
    }
}

// Logs the call and tells whether it is the one to fail.
bool failing(const char *name)
{
    note(name);
    const char *fail = std::getenv("HELLO_SHIM_FAIL");
    return fail && std::strcmp(fail, name) == 0;
}

template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

// NOLINTBEGIN(bugprone-macro-parentheses): a type and parameter lists, not values
#define SHIM_FAILS(type, name, params, args)                                                                 \
    extern "C" type name params                                                                              \
    {                                                                                                        \
        return failing(#name) ? static_cast<type>(0) : real<type(*) params>(#name) args;                     \
    }

SHIM_FAILS(bool, al_install_system, (int version, int (*atexit_ptr)(void (*)(void))), (version, atexit_ptr))
SHIM_FAILS(bool, al_install_audio, (void), ())
SHIM_FAILS(bool, al_install_keyboard, (void), ())
SHIM_FAILS(bool, al_install_mouse, (void), ())
SHIM_FAILS(bool, al_init_font_addon, (void), ())
SHIM_FAILS(bool, al_init_ttf_addon, (void), ())
SHIM_FAILS(bool, al_init_acodec_addon, (void), ())
SHIM_FAILS(bool, al_init_video_addon, (void), ())
SHIM_FAILS(bool, al_init_image_addon, (void), ())
SHIM_FAILS(bool, al_init_primitives_addon, (void), ())
SHIM_FAILS(ALLEGRO_DISPLAY *, al_create_display, (int w, int h), (w, h))
SHIM_FAILS(ALLEGRO_EVENT_QUEUE *, al_create_event_queue, (void), ())
SHIM_FAILS(ALLEGRO_FONT *, al_load_ttf_font, (const char *file, int size, int flags), (file, size, flags))
SHIM_FAILS(ALLEGRO_TIMER *, al_create_timer, (double seconds), (seconds))
SHIM_FAILS(ALLEGRO_SAMPLE *, al_load_sample, (const char *file), (file))
// NOLINTEND(bugprone-macro-parentheses)

static bool running = false; // the loop is there: a start-up that fails logs its calls alone

extern "C" void al_start_timer(ALLEGRO_TIMER *timer)
{
    running = true;
    note("al_start_timer", true);
    real<void (*)(ALLEGRO_TIMER *)>("al_start_timer")(timer);
}

static int64_t ticked = 0; // the count of the last tick the loop took, and when the timer made it
static double stamped = 0.0;

extern "C" void al_wait_for_event(ALLEGRO_EVENT_QUEUE *queue, ALLEGRO_EVENT *ev)
{
    real<void (*)(ALLEGRO_EVENT_QUEUE *, ALLEGRO_EVENT *)>("al_wait_for_event")(queue, ev);
    if (ev && ev->type == ALLEGRO_EVENT_TIMER) {
        ticked = ev->timer.count, stamped = ev->timer.timestamp;
    }
    if (ev && ((ev->type == ALLEGRO_EVENT_KEY_DOWN && ev->keyboard.keycode == ALLEGRO_KEY_ESCAPE) ||
               ev->type == ALLEGRO_EVENT_DISPLAY_CLOSE)) {
        note("asked", true); // the loop took the ask to end
    }
}

extern "C" void al_flip_display(void)
{
    static int flips = 0;
    // Logged as it starts: its picture may be on screen before it returns.
    note("al_flip_display", true, ticked, stamped);
    real<void (*)(void)>("al_flip_display")();
    char *rest = nullptr;
    const char *stall = std::getenv("HELLO_SHIM_STALL");
    if (stall && ++flips == std::strtol(stall, &rest, 10)) {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::strtod(rest, nullptr)));
    }
}

// The end of a run that got to its loop, timed: after the library's shutdown (a shared object's destructor
// runs after the atexit handlers), or at a quick exit that skips it.
__attribute__((destructor)) static void ended()
{
    if (running) {
        note("exit", true);
    }
}

extern "C" void _Exit(int status) // noreturn, as the C library declares it
{
    ended();
    real<void (*)(int)>("_Exit")(status);
    __builtin_unreachable();
}
