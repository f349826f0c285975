// The real program, run as a user runs it, on the suite's virtual display with a recording sound sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using harness::run_options;

// The pulse as designed: 1.5 x (1 + sin(2 pi t / 4)), floored at 0.001, with t the tick count times 1/60 s.
double pulse(long count)
{
    return std::max(0.001, 1.5 * (1.0 + std::sin(2.0 * M_PI * static_cast<double>(count) / 60.0 / 4.0)));
}

// What a grab shows held against the greeting at the scale of some tick between lo and hi seconds after the
// timer started: "" when its lit box is where the greeting is at the least and the largest of those scales,
// else what was seen and expected. How far in a speck's dim edges fall is not checked.
std::string off_phase(const harness::box &seen, double lo, double hi)
{
    constexpr double speck = 0.1;
    double least = 3.0, most = 0.0;
    for (long count = std::lround(std::floor(std::max(0.0, lo) * 60.0));
         count <= std::lround(std::floor(hi * 60.0)); ++count) {
        least = std::min(least, pulse(count));
        most = std::max(most, pulse(count));
    }
    const std::string off =
        seen.empty() && least < speck
            ? ""
            : harness::off(seen, harness::greeting(least < speck ? 0.0 : least), harness::greeting(most));
    return off.empty() ? off
                       : "\n  at " + std::to_string(lo) + " to " + std::to_string(hi) + " s (scale " +
                             std::to_string(least) + " to " + std::to_string(most) + "): " + off;
}

// What a run's looks saw: each grab's moments before and after, its lit box, and counts of their colours.
struct looks {
    std::vector<double> from, to;
    std::vector<harness::box> seen;
    int off_colours = 0, both = 0;
};

void add(looks &l, const harness::image &im)
{
    l.seen.push_back(harness::bounds(im, harness::lit));
    l.off_colours += !std::all_of(im.px.begin(), im.px.end(), harness::palette);
    l.both += harness::bounds(im, harness::red).count > 0 && harness::bounds(im, harness::white).count > 0;
}

// What a grab made between from and to shows, held against the frames the interposer logged around it: the
// greeting at a tick from up to half a second's before the last frame flipped by from (a starved display
// server shows it late) to the last flipped by to. Not judged until two frames after the first were flipped.
std::string off_logged(const harness::box &seen, const std::string &log, double from, double to)
{
    const std::vector<double> at = harness::logged(log, "al_flip_display");
    const std::vector<double> count = harness::logged(log, "al_flip_display", 0, 0, 2);
    const long flipped = std::upper_bound(at.begin(), at.end(), to) - at.begin();
    const long last = std::min(flipped, static_cast<long>(count.size())) - 1;
    const auto shown = std::min<long>(std::upper_bound(at.begin(), at.end(), from) - at.begin() - 1, last);
    return shown < 2 ? ""
                     : off_phase(seen, (count[shown] - harness::held_ticks / 3.0 + 0.5) / 60,
                                 (count[last] + 0.5) / 60);
}

// The looks show the greeting red and white, in phase with the ticks of the frames logged around each (a log
// of the interposer's), or where there is none with one timer started between launched and lit (tried a step
// apart): each a tick from a loaded machine's lag on screen before its grab to its end.
void expect_in_phase(const looks &l, double launched, double lit, const std::string &name,
                     const std::string &log = "")
{
    constexpr double lag = 0.2, step = 1.0 / 120;
    double start = launched;
    std::string misses(l.seen.size() + 1, '\n'); // more than any start can leave: none tried yet
    for (size_t i = 0; i < l.seen.size() && !log.empty(); ++i) {
        misses = (i == 0 ? "" : misses) + off_logged(l.seen[i], log, l.from[i], l.to[i]);
    }
    for (int k = 0; log.empty() && launched + k * step <= lit && !misses.empty(); ++k) {
        const double t0 = launched + k * step;
        std::string m;
        for (size_t i = 0; i < l.seen.size(); ++i) {
            m += off_phase(l.seen[i], l.from[i] - t0 - step - lag, l.to[i] - t0);
        }
        if (std::count(m.begin(), m.end(), '\n') < std::count(misses.begin(), misses.end(), '\n')) {
            start = t0, misses = m;
        }
    }
    const std::string why = log.empty() ? "no timer started between the launch and " +
                                              std::to_string(lit - launched) +
                                              " s later keeps the greeting in phase; the best, " +
                                              std::to_string(start - launched) + " s after the launch, leaves"
                                        : "out of step with the ticks logged around them,";
    EXPECT_TRUE(misses.empty()) << name << ": " << why << " these looks out of phase:" << misses;
    EXPECT_EQ(l.off_colours, 0) << name << ": of " << l.seen.size() << " looks, " << l.off_colours
                                << " off the greeting's colours";
    EXPECT_GT(l.both, 0) << name << ": never red and white";
}

// The Windows build as Wine runs it, in the prefix scripts/windows made, its sound through the server at the
// address sound (a second buffered: room for a shared machine's delays).
run_options under_wine(const std::string &dir, const std::string &sound)
{
    run_options o{{{"WINEPREFIX", WINDOWS_DIR "/wine"}, {"WINEDEBUG", "-all"}, {"PULSE_SERVER", sound}}};
    o.env.emplace_back("PULSE_LATENCY_MSEC", "1000");
    o.wrap = {"/usr/bin/wine"};
    o.program = dir + "/app/hello-pulse.exe";
    return o;
}

// The demo started as a user starts it (or under Wine, its sound through the server of the directory wine, at
// the address sound), ended by Escape or the window manager's close request. Till then it ignores all other
// input, shows the greeting in red and white in phase with a timer started between its launch and
// first lit frame, and plays the clip; it ends with 0 by the deadline, and writes nothing beside itself.
void run_until_asked(bool by_escape, const std::string &wine = "", const std::string &sound = "")
{
    const std::string name = (wine.empty() ? "" : "wine-") + std::string(by_escape ? "escape" : "close");
    const std::string dir = harness::scratch("quit-" + name, wine.empty() ? PROGRAM_DIR : WINDOWS_DIR);
    const auto before = harness::listing(dir + "/app");
    // On Linux the interposer logs each frame with its tick; under Wine, its timer started after the launch,
    // and before a lit frame was seen (that takes a tick).
    const std::string log = wine.empty() ? dir + "/calls.log" : "";
    harness::demo d =
        harness::start(dir, wine.empty() ? run_options{{{"LD_PRELOAD", SHIM_PATH}, {"HELLO_SHIM_LOG", log}}}
                                         : under_wine(dir, sound));
    ASSERT_TRUE(harness::wait_running(d, 20.0)) << name << ": no frame on screen";
    const double launched = d.asked, lit = harness::now();

    // Started from elsewhere, it runs in its own directory.
    std::error_code ec;
    EXPECT_TRUE(!wine.empty() ||
                fs::read_symlink("/proc/" + std::to_string(d.pid) + "/cwd", ec) == fs::path(dir) / "app");

    // Other keys, a release of Escape alone, and the mouse change nothing.
    harness::key(d, "Escape", false);
    for (const char *k : {"space", "q", "Return", "x", "F4", "Left"}) {
        harness::tap(d, k);
    }
    harness::mouse(d);
    looks l;
    for (int i = 0; i < 20; ++i, harness::nap(0.1)) { // two seconds: half a pulse
        l.from.push_back(harness::now());
        const harness::image im = harness::grab(d.win);
        l.to.push_back(harness::now());
        add(l, im);
    }
    expect_in_phase(l, launched, lit, name, log);
    EXPECT_EQ(wine.empty() ? harness::paced(log, 0, harness::now()).repeats : 0, 0)
        << name << ": frames without a tick";
    ASSERT_TRUE(harness::alive(d)) << name << ": ended on input that should be ignored";
    if (!wine.empty()) {
        harness::sound_server("record", wine, name + " 3");
    }

    // Escape's press ends it, before any release.
    by_escape ? harness::key(d, "Escape", true) : harness::close_request(d);
    const double ended = harness::expect_end(d, false, 0, "", name, wine.empty() ? 10.0 : 1.0);
    EXPECT_EQ(harness::listing(dir + "/app"), before) << name << ": wrote next to the program";
    harness::expect_clip(wine.empty() ? dir + "/sink.wav" : wine + "/" + name + ".wav", 0.2, name, ended);
}

TEST(Demo, EndsOnEscapeOrTheCloseButtonAndNothingElse)
{
    run_until_asked(true);
    run_until_asked(false);
}

// The Windows build under Wine, with a window manager (openbox, whose close request the harness sends as it
// would) on the suite's display. Without a sound device its install fails as on Linux; Windows ends the line
// with \r\n.
TEST(Windows, UnderWineAsOnLinux)
{
    if (!fs::exists(WINDOWS_DIR "/wine/system.reg")) {
        GTEST_SKIP() << "no Windows build (scripts/windows makes it)";
    }
    const std::string wine = harness::scratch("wine", WINDOWS_DIR);
    const std::string wm =
        harness::sh("DISPLAY=" + harness::display() + " openbox >/dev/null 2>&1 & echo $!");
    const std::shared_ptr<void> stop(nullptr, [&](void *) {
        harness::sound_server("stop", wine);
        harness::sh("WINEPREFIX=" WINDOWS_DIR "/wine wineserver -k; kill " + wm);
    });
    harness::demo none = harness::start(wine, under_wine(wine, "unix:" + wine + "/no-sound-server"));
    harness::expect_end(none, false, 2, "Install failed.\r\n", "no sound device", 30.0);
    const std::string sound = harness::sound_server("start", wine);
    run_until_asked(true, wine, sound);
    run_until_asked(false, wine, sound);
}

// What the page said in the life run (web.js): on a phone on a slow line, a loading line within 1 s of the
// navigation, three texts or more as the files come; it gave way to the greeting, and when the graphics were
// lost a line said so within 2 s, which went when they were back, the greeting drawn again within 3 s (the
// looks, in phase); a tap asked for on the touch screen; the tab kept its name throughout.
void expect_life(const std::string &dir, double lose, double restore, double looked)
{
    std::set<std::string> loading;
    std::vector<std::pair<double, std::string>> line;
    double first = 1e9;
    bool tap = false;
    for (const char *f : {"loading.txt", "said.txt"}) { // lines "SECONDS WHAT TEXT", from each navigation
        std::istringstream in(harness::read_file(dir + "/" + f));
        for (std::string l, what, text; std::getline(in, l); text.clear()) {
            double t = 0.0;
            std::istringstream words(l);
            words >> t >> what;
            std::getline(words >> std::ws, text);
            EXPECT_TRUE(what != "title" || text == "hello-pulse")
                << f << ": the tab named '" << text << "' at " << t;
            if (what == "#line" && *f == 'l' && !text.empty()) {
                loading.insert(text);
                first = std::min(first, t);
            } else if (what == "#line" && *f == 's') {
                line.emplace_back(t, text);
            }
            tap = tap || (what == "#note" && text.find("tap") != std::string::npos);
        }
    }
    EXPECT_LE(first, 1.0) << "seconds to the loading line";
    EXPECT_GE(loading.size(), 3U) << "texts of the loading line";
    EXPECT_TRUE(tap) << "no tap asked for on the touch screen";
    const auto lost = std::find_if(line.begin(), line.end(), [&](const auto &l) { return l.first > lose; });
    ASSERT_TRUE(lost != line.begin() && lost != line.end()) << "no line on the lost graphics";
    EXPECT_EQ(std::prev(lost)->second, "") << "the loading line stayed over the greeting";
    EXPECT_TRUE(lost->first - lose <= 2.0 && !lost->second.empty())
        << lost->first - lose << " s: " << lost->second;
    EXPECT_EQ(line.back().second, "") << "the line stayed once the graphics were back";
    EXPECT_LE(looked - restore, 3.0) << "seconds from the graphics given back to the greeting seen";
}

// The web build's zip in a browser, driven by tests/web.js, as on Linux: in phase, other input ignored, the
// clip at its level, Escape ending it with 0 within 1 s, frames and sound stopped; held by the browser,
// silent with a hint until a key; with no sound server, a hint saying so, and drawing on; without Web Audio,
// "Install failed.", 2. In Chromium also as a phone on a slow line meets it, its graphics lost and given back
// on the way, the sound going on (life). A browser that needs a window gets a display and a sound server
// whose sink records it (its stream buffered 0.3 s: room for a shared machine's delays, which the sink would
// record as gaps).
void in_browser(const std::string &engine, const std::vector<std::string> &runs, bool window)
{
    if (!fs::exists(WEB_DIR "/hello-pulse.wasm")) {
        GTEST_SKIP() << "no web build (scripts/web makes it)";
    }
    const std::string base = harness::scratch("web-" + engine);
    const std::shared_ptr<void> stop(nullptr, [&](void *) {
        harness::sound_server("stop", base);
        harness::sh("sh " TESTS_DIR "/xvfb.sh stop " + harness::q(base + "/xvfb"));
    });
    const std::string screen = window ? "DISPLAY=" + harness::private_display(base + "/xvfb") : "",
                      sink = window ? harness::sound_server("start", base) : "";
    // NOLINTBEGIN(performance-inefficient-string-concatenation): a few runs
    for (const std::string &run : runs) {
        const std::string dir = harness::scratch("web-" + engine + "-" + run), log = dir + "/log";
        const std::string sound = !window ? ""
                                          : " PULSE_LATENCY_MSEC=300 PULSE_SERVER=" +
                                                (run == "deaf" ? "unix:" + dir + "/no-sound-server" : sink);
        int status = -1;
        const std::string said =
            harness::sh("cd " + dir + " && unzip -q " WEB_DIR "/*-web.zip && " + screen + sound +
                            " NODE_PATH=" PROGRAM_DIR "/web-driver/node_modules node " TESTS_DIR "/web.js " +
                            engine + " hello-pulse-*-web . " + run + " 2>&1",
                        &status);
        ASSERT_EQ(status, 0) << engine << " " << run << ": " << said;
        const std::string name = engine + " " + run;
        auto at = [&](const char *what, size_t i = 0) { return harness::logged(log, what).at(i); };
        EXPECT_EQ(at("status"), run == "mute" ? 2.0 : 0.0) << name;
        EXPECT_EQ(harness::read_file(dir + "/stdout.txt"), run == "mute" ? "Install failed.\n" : "") << name;
        if (run == "mute") {
            continue;
        }
        EXPECT_LE(at("ended") - at("asked"), 1.0) << name << ": seconds from Escape to the page's status";
        EXPECT_EQ(at("drawn") + harness::heard(dir + "/after.wav").through, 0.0)
            << name << ": frames or sound after the end";
        if (run == "life") {
            expect_life(dir, at("lose"), at("restore"), at("to"));
            EXPECT_EQ(at("wide") + at("high") + at("desk"), 390.0 + 292.5 + 800.0)
                << "the canvas on a phone, at a desk";
            EXPECT_LE(at("page"), 390.0) << "the phone's page scrolls sideways";
        }
        // Hint 1 is the sound's hold, 2 its absence: held, until a key; with no sound, after it.
        EXPECT_EQ(at("hint") + 2 * at("hint", 1) + (at("heard") > 0 ? 0 : 4), run == "held" || run == "life"
                                                                                  ? 5.0
                                                                              : run == "deaf" ? 9.0
                                                                                              : 0.0)
            << name << ": hint before and after the first key, and sound before it";
        if (run != "deaf") {
            harness::expect_clip(dir + "/sound.wav", run == "play" ? 4.0 : 1.5, name);
        }
        // Frames drawn against the page's own clock, from a second in to just before Escape: a busy browser
        // skips wakes of both (each takes the ticks due), a page that stops, draws twice or paces wrong does
        // not.
        const std::vector<double> frames = harness::logged(log, "frame"),
                                  clock = harness::logged(log, "clock");
        const double from = frames.front() + 1.0, to = at("stopping");
        auto within = [&](const std::vector<double> &t) {
            return static_cast<double>(std::lower_bound(t.begin(), t.end(), to) -
                                       std::lower_bound(t.begin(), t.end(), from));
        };
        EXPECT_NEAR(within(frames) / within(clock), 1.0, 0.08)
            << name << ": " << within(frames) << " frames drawn in " << within(clock)
            << " wakes of the page's clock, in " << to - from << " s";
        looks l{harness::logged(log, "from"), harness::logged(log, "to"), {}};
        for (size_t i = 0; i < l.from.size(); ++i) {
            add(l, harness::decode(dir + "/look-" + std::to_string(i) + ".png").at(0));
        }
        if (run == "play" || run == "life") {
            expect_in_phase(l, at("launched"), at("lit"), name);
        }
    }
    // NOLINTEND(performance-inefficient-string-concatenation)
}

TEST(Long, WebBuildInChromiumAsOnLinux)
{
    in_browser("chromium", {"play", "held", "mute", "life"}, false);
}

TEST(Long, WebBuildInFirefoxAsOnLinux)
{
    in_browser("firefox", {"play", "held", "deaf", "mute"}, true);
}

TEST(Long, WebBuildInWebKitAsOnLinux)
{
    in_browser("webkit", {"play", "held", "mute"}, true);
}

TEST(Demo, StartupFailuresNameTheirStage)
{
    // The chain, stage by stage, with each stage's status and line. The five objects are all attempted before
    // any is tested; the loaders fail by their files (robust_test), the other calls here, one at a time.
    struct stage {
        std::vector<std::string> calls;
        int status;
        const char *out;
    };
    const stage stages[] = {
        {{"al_install_system"}, 1, "Allegro init failed.\n"},
        {{"al_install_audio", "al_install_keyboard", "al_install_mouse"}, 2, "Install failed.\n"},
        {{"al_init_font_addon", "al_init_ttf_addon", "al_init_acodec_addon", "al_init_video_addon",
          "al_init_image_addon", "al_init_primitives_addon"},
         5,
         "Addon init failed.\n"},
        {{"al_create_display", "al_create_event_queue", "al_load_ttf_font", "al_create_timer",
          "al_load_sample"},
         255,
         "Failed setup.\n"},
    };
    std::string chain; // the calls up to the one failed here
    for (const stage &st : stages) {
        const std::string through = std::accumulate( // and through its whole stage
            st.calls.begin(), st.calls.end(), chain,
            [](const std::string &a, const std::string &c) { return a + c + "\n"; });
        for (const std::string &fail : st.calls) {
            chain += fail + "\n";
            if (fail.compare(0, 7, "al_load") == 0) {
                continue;
            }
            const std::string dir = harness::scratch("fail-" + fail), log = dir + "/calls.log";
            harness::demo d = harness::start(
                dir,
                run_options{{{"LD_PRELOAD", SHIM_PATH}, {"HELLO_SHIM_FAIL", fail}, {"HELLO_SHIM_LOG", log}}});
            harness::expect_end(d, false, st.status, st.out, fail);
            // Nothing after the failed call is attempted; all five objects are.
            EXPECT_EQ(harness::read_file(log), st.status == 255 ? through : chain) << fail;
        }
    }
}

TEST(Demo, PulsesWithTheTimerAndLoopsTheClip)
{
    constexpr double stall = 2.0;   // s the first frame is held, as a slow frame would hold it
    constexpr double run_for = 9.5; // s: past the peaks at 5 and 9 s and the clip's end at 7 s
    const std::string dir = harness::scratch("pulse"), log = dir + "/calls.log";
    harness::demo d = harness::start(dir, run_options{{{"LD_PRELOAD", SHIM_PATH},
                                                       {"HELLO_SHIM_LOG", log},
                                                       {"HELLO_SHIM_STALL", "1 " + std::to_string(stall)}}});
    ASSERT_TRUE(harness::wait_window(d)) << "no window";
    const std::vector<double> first = harness::logged(log, "al_flip_display", 1);
    const std::vector<double> timer = harness::logged(log, "al_start_timer");
    ASSERT_TRUE(!first.empty() && !timer.empty()) << "no frame shown";
    const double t0 = timer[0], stalled = first[0] + stall;

    // The first frame comes before any tick, at scale 0: black, and it stays on screen while the stall holds
    // the loop.
    harness::nap(first[0] + 0.2 - harness::now());
    harness::image im = harness::grab(d.win);
    harness::save_png(im, "demo-first");
    EXPECT_EQ(std::make_pair(im.w, im.h), std::make_pair(800, 600));
    EXPECT_EQ(harness::bounds(im, harness::lit).count, 0) << "the first frame is not empty";
    EXPECT_LT(harness::now(), stalled) << "the first frame was looked at too late";

    // Two seconds of ticks queued behind the stall: the next frame is the latest tick's (half a pulse on),
    // and from then on every frame shows the phase of the timer's count, not of the frames drawn: each look
    // the greeting at the tick of a frame logged around it.
    harness::nap(stalled + 0.05 - harness::now());
    int grabs = 0, wrong = 0;
    for (; harness::now() < t0 + run_for && harness::alive(d); ++grabs, harness::nap(0.02)) {
        const double from = harness::now();
        im = harness::grab(d.win);
        const std::string off = off_logged(harness::bounds(im, harness::lit), log, from, harness::now());
        if (!off.empty() && wrong++ == 0) {
            harness::save_png(im, "demo-out-of-phase");
            ADD_FAILURE() << "the greeting is not the size the pulse gives it" << off
                          << "\n  (build/test-frames/demo-out-of-phase.png)";
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << grabs << " looks at the window";
    const double ended = harness::expect_end(d, true, 0, "", "pulse");

    // Frames against the timer's ticks: the batch queued by the stall makes one frame, at once; from then on
    // each frame takes a tick, or a few on a busy machine, never none, and the timer counts 60 a second.
    const harness::pace p = harness::paced(log, first[0], harness::now());
    EXPECT_GE(p.first, std::lround(stall * 50)) << p.said << ": the stall's ticks were drawn one by one";
    EXPECT_EQ(p.repeats, 0) << p.said << ": frames without a tick";
    EXPECT_LE(p.most, harness::held_ticks) << p.said << ": the window froze after the stall";
    EXPECT_NEAR(p.rate, 60.0, 1.8) << p.said;

    harness::expect_clip(dir + "/sink.wav", run_for - 1.0, "a run past the clip's end", ended);
}

} // namespace
