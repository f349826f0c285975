// Damaged copies of the demo's two data files, a few hundred of each, loaded through the calls the program
// makes and, when one loads, used as the demo uses it. This test is built with AddressSanitizer (the library
// is not): a loader that frees twice, overruns a buffer through libc, or hands back a sample shorter than it
// says ends the sweep with a report, not a pass.
#include <gtest/gtest.h>

#include <allegro5/allegro.h>
#include <allegro5/allegro_acodec.h>
#include <allegro5/allegro_audio.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_ttf.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

// A length field set huge makes the WAV reader ask for more memory than there is. The C library answers that
// with null, which the reader handles; the sanitizer's allocator would end the process instead, so it is told
// to answer as the C library does.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the sanitizer's own hook
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

namespace fs = std::filesystem;

constexpr int mutants = 500; // of each file
constexpr unsigned seed = 20240605;
constexpr int font_px = -72;
constexpr int window_w = 800, window_h = 600;

struct field {
    size_t at;
    int bytes; // 2 or 4, little- or big-endian as the format has it
};

unsigned be(const std::string &b, size_t at, int bytes)
{
    unsigned v = 0;
    for (int i = 0; i < bytes; ++i) {
        v = v << 8 | static_cast<uint8_t>(b[at + i]);
    }
    return v;
}

// The fields of a TrueType file that say where things are and how many: the table count, each table's offset
// and length, and the counts and units that the glyph loader divides or indexes by.
std::vector<field> font_fields(const std::string &ttf, std::vector<std::pair<size_t, size_t>> &tables)
{
    // head: unitsPerEm, indexToLocFormat; hhea: numberOfHMetrics; maxp: numGlyphs; cmap: numTables and the
    // first subtable's offset.
    const std::map<std::string, std::vector<field>> inside = {
        {"head", {{18, 2}, {50, 2}}}, {"hhea", {{34, 2}}}, {"maxp", {{4, 2}}}, {"cmap", {{2, 2}, {8, 4}}}};
    std::vector<field> fs = {{4, 2}};
    for (unsigned i = 0; i < be(ttf, 4, 2); ++i) {
        const size_t rec = 12 + 16 * i, off = be(ttf, rec + 8, 4);
        tables.emplace_back(off, be(ttf, rec + 12, 4));
        fs.insert(fs.end(), {{rec + 8, 4}, {rec + 12, 4}});
        const auto in = inside.find(ttf.substr(rec, 4));
        for (const field &f : in == inside.end() ? std::vector<field>{} : in->second) {
            fs.push_back({off + f.at, f.bytes});
        }
    }
    return fs;
}

// The RIFF size, the fmt chunk's size and every field of it, and the data size.
const std::vector<field> wav_fields = {{4, 4},  {16, 4}, {20, 2}, {22, 2}, {24, 4},
                                       {28, 4}, {32, 2}, {34, 2}, {40, 4}};

// The mutants of one file, in thirds: a few bits flipped within one region (a font table, or a WAV's headers
// or body), a truncation, and one field set to an extreme. Each is written to the scratch directory as name
// and handed to tried with its number; tried says whether it loaded. Returns how many did.
template <typename F>
int sweep(const std::string &good, const std::vector<field> &fields,
          const std::vector<std::pair<size_t, size_t>> &regions, bool big_endian, const char *name, F tried)
{
    static const uint32_t extremes[] = {0, 1, 0x7fff, 0x8000, 0xffff, 0x7fffffff, 0x80000000, 0xffffffff};
    std::mt19937 rng(seed); // NOLINT(cert-msc32-c,cert-msc51-cpp): the same mutants on every run
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    fs::create_directories(MUTANTS_DIR);
    const std::string path = MUTANTS_DIR "/" + std::string(name);
    int loaded = 0;
    for (int i = 0; i < mutants; ++i) {
        std::string m = good;
        if (i % 3 == 0) {
            const auto &r = regions[pick(regions.size())];
            const size_t len = std::min(r.second, good.size() - r.first);
            for (size_t flips = 1 + pick(8); flips > 0 && len > 0; --flips) {
                const size_t at = r.first + pick(len);
                m[at] = static_cast<char>(m[at] ^ (1 << pick(8)));
            }
        } else if (i % 3 == 1) {
            m.resize(pick(good.size()));
        } else {
            const field &f = fields[pick(fields.size())];
            const uint32_t v = extremes[pick(std::size(extremes))];
            for (int b = 0; b < f.bytes; ++b) {
                m[f.at + b] = static_cast<char>(v >> 8 * (big_endian ? f.bytes - 1 - b : b));
            }
        }
        std::ofstream(path, std::ios::binary) << m;
        loaded += tried(path.c_str(), i);
    }
    return loaded;
}

void init()
{
    if (al_is_system_installed()) {
        return;
    }
    // No atexit: the library's shutdown need not run when the test ends. Sound goes to OpenAL's null device:
    // nothing is played, but a sample cannot be made without the audio driver.
    setenv("ALSOFT_DRIVERS", "null", 1);
    ASSERT_TRUE(al_install_system(ALLEGRO_VERSION_INT, nullptr));
    al_set_config_value(al_get_system_config(), "audio", "driver", "openal");
    ASSERT_TRUE(al_install_audio() && al_init_font_addon() && al_init_ttf_addon() && al_init_acodec_addon());
    // Glyphs are drawn into memory bitmaps: no display needed.
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
}

TEST(Mutants, FontsLoadAndDrawOrFailCleanly)
{
    init();
    const std::string good = harness::read_file(PROGRAM_DIR "/Verdana.ttf");
    ASSERT_GT(good.size(), 12u);
    std::vector<std::pair<size_t, size_t>> tables;
    const std::vector<field> fields = font_fields(good, tables);
    ALLEGRO_BITMAP *frame = al_create_bitmap(window_w, window_h);
    ASSERT_TRUE(frame);
    al_set_target_bitmap(frame);
    const int loaded = sweep(good, fields, tables, true, "mutant.ttf", [](const char *path, int) {
        ALLEGRO_FONT *font = al_load_ttf_font(path, font_px, 0);
        if (!font) {
            return false;
        }
        // As the demo draws it: every glyph of the greeting is rendered.
        const auto h = static_cast<float>(al_get_font_line_height(font));
        al_draw_multiline_text(font, al_map_rgb(255, 255, 255), window_w / 2.0f, window_h / 2.0f - h,
                               static_cast<float>(window_w), h + 10.0f, ALLEGRO_ALIGN_CENTRE,
                               "Hello Dr.\nBrackwen!");
        al_destroy_font(font);
        return true;
    });
    std::cout << "[ MUTANTS  ] " << mutants << " fonts, " << loaded << " loaded and drawn\n";
    al_destroy_bitmap(frame);
}

TEST(Mutants, ClipsLoadWholeOrFailCleanly)
{
    init();
    const std::string good = harness::read_file(PROGRAM_DIR "/Sensors7secs.wav");
    ASSERT_GT(good.size(), 44u);
    const std::vector<std::pair<size_t, size_t>> regions = {{0, 44}, {44, good.size() - 44}};
    unsigned sum = 0;
    const int loaded = sweep(good, wav_fields, regions, false, "mutant.wav", [&](const char *path, int i) {
        ALLEGRO_SAMPLE *s = al_load_sample(path);
        if (!s) {
            return false;
        }
        // Every byte the sample says it holds is read here, in instrumented code: a sample longer than its
        // buffer is an overrun report.
        const size_t bytes = static_cast<size_t>(al_get_sample_length(s)) *
                             al_get_channel_count(al_get_sample_channels(s)) *
                             al_get_audio_depth_size(al_get_sample_depth(s));
        const auto *data = static_cast<const uint8_t *>(al_get_sample_data(s));
        for (size_t b = 4096; b < bytes + 4096; b += 4096) { // a byte of each 4 KiB, and the last
            sum += data[std::min(b, bytes) - 1];
        }
        EXPECT_GT(al_get_sample_frequency(s), 0u) << "mutant " << i;
        al_destroy_sample(s);
        return true;
    });
    std::cout << "[ MUTANTS  ] " << mutants << " clips, " << loaded << " loaded and read whole (checksum "
              << sum << ")\n";
}

} // namespace
