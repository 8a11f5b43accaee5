// The emoji renderer over real caches: the fixture packs are signed, brought
// in page by page and committed, then loaded into atlases and drawn into
// memory bitmaps, every cell compared with the page Allegro decodes itself.
// Refused packs (no page, 65 pages, a page changed on disk) keep the atlas
// drawn before; syncing reloads on a new version or when invalidated; an
// entry of the second set is drawn by the second renderer. Pages are decoded
// only once drawn and let go once not drawn for a while.
#include "test_ui_emoji_support.h"
#include "ui_emoji.h"
#include "ui_kit_support.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace qvgui;
using namespace qvemoji;

namespace {

struct Renderer : ::testing::Test {
    AllegroScope al;
    qvapp::KitScope kit;
    qvtest::TempDir tmp;
    CachePtr own{quorvane_emoji_cache_open(tmp.file("emoji-cache").c_str())};
    CachePtr noto{quorvane_emoji_cache_open(tmp.file("emoji-cache-noto").c_str())};
    EmojiPtr r{ui_emoji_new()};
    BitmapPtr target = memory_bitmap(64, 64);
    void SetUp() override {
        ASSERT_TRUE(al.ok);
        ASSERT_TRUE(own && noto && r && target);
    }

    // Draws ENTRY through DRAW at (16, 16) in a cleared target; the number of
    // pixels of the 32 x 32 square that differ from cell SLOT of the fixture
    // page by more than 2 levels in a channel, or -1 when nothing was drawn.
    template <class Draw> int cell_diff(const std::string &pack, const std::string &page, int slot, Draw draw) {
        al_set_target_bitmap(target.get());
        al_clear_to_color(al_map_rgba(0, 0, 0, 0));
        if (!draw()) return -1;
        BitmapPtr ref = fixture_page(pack, page);
        if (!ref) return -1;
        const int sx = (slot % 4) * 32, sy = (slot / 4) * 32;
        int diff = 0;
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 32; x++) {
                const Rgba a = rgba(al_get_pixel(target.get(), 16 + x, 16 + y));
                const Rgba b = rgba(al_get_pixel(ref.get(), sx + x, sy + y));
                if (std::abs(a.r - b.r) > 2 || std::abs(a.g - b.g) > 2 || std::abs(a.b - b.b) > 2 ||
                    std::abs(a.a - b.a) > 2)
                    diff++;
            }
        return diff;
    }
    int ink() {
        int n = 0;
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 64; x++) n += rgba(al_get_pixel(target.get(), x, y)).a > 0;
        return n;
    }
};

TEST_F(Renderer, EveryEntryDrawsItsOwnCell) {
    ASSERT_TRUE(commit_fixture(own.get(), "emoji-pack"));
    ASSERT_EQ(ui_emoji_load(r.get(), own.get()), 0);
    EXPECT_EQ(ui_emoji_version(r.get()), 3u);
    EXPECT_EQ(r->dirty, 0);
    const struct {
        const char *code, *page;
        int slot;
    } cells[] = {
        {"grin", "faces.png", 0}, {"cry", "faces.png", 3},   {"heart", "faces.png", 4},
        {"fire", "faces.png", 7}, {"dog", "things.png", 0},  {"pizza", "things.png", 3},
        {"party", "things.png", 4}, {"rocket", "things.png", 7},
    };
    for (const auto &c : cells) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(cell_diff("emoji-pack", c.page, c.slot,
                            [&] { return ui_emoji_draw_code(r.get(), own.get(), c.code, 16, 16, 32); }),
                  0);
    }
    // a shortcode the pack lacks draws nothing
    al_set_target_bitmap(target.get());
    al_clear_to_color(al_map_rgba(0, 0, 0, 0));
    EXPECT_EQ(ui_emoji_draw_code(r.get(), own.get(), "sunny", 16, 16, 32), 0);
    EXPECT_EQ(ink(), 0);
    // scaled down, the emoji stays inside its square
    EXPECT_EQ(ui_emoji_draw_code(r.get(), own.get(), "heart", 8, 8, 16), 1);
    int outside = 0;
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++)
            if ((x < 8 || x >= 24 || y < 8 || y >= 24) && rgba(al_get_pixel(target.get(), x, y)).a) outside++;
    EXPECT_EQ(outside, 0);
    EXPECT_GT(ink(), 50);
}

// What loads nothing keeps the atlas and version that were there, still drawing.
TEST_F(Renderer, RefusedPackKeepsThePreviousAtlas) {
    ASSERT_TRUE(commit_fixture(own.get(), "emoji-pack"));
    ASSERT_EQ(ui_emoji_load(r.get(), own.get()), 0);
    const N_ATLAS *before = r->atlas;
    auto still_draws = [&] {
        return cell_diff("emoji-pack", "faces.png", 0,
                         [&] { return ui_emoji_draw_code(r.get(), own.get(), "grin", 16, 16, 32); }) == 0;
    };

    // a pack with no page, committed through a cache of its own
    CachePtr empty{quorvane_emoji_cache_open(tmp.file("empty").c_str())};
    ASSERT_TRUE(commit_text(empty.get(), "quorvane-emoji-pack-v1\nversion 9\ncell 32\n", tmp.path));
    ASSERT_EQ(quorvane_emoji_cache_version(empty.get()), 9u);
    EXPECT_EQ(ui_emoji_load(r.get(), empty.get()), -1);
    EXPECT_EQ(r->atlas, before);
    EXPECT_EQ(ui_emoji_version(r.get()), 3u);
    EXPECT_TRUE(still_draws());

    // 65 pages: no signed pack may name that many, so the record is made here
    std::vector<quorvane_emoji_page> pages(65);
    for (size_t i = 0; i < pages.size(); i++) snprintf(pages[i].name, sizeof pages[i].name, "p%zu", i);
    quorvane_emojipack big{};
    big.version = 10;
    big.cell = 32;
    big.pages = pages.data();
    big.page_count = pages.size();
    quorvane_emoji_cache made{};
    made.committed = &big;
    made.committed_version = 10;
    EXPECT_EQ(ui_emoji_load(r.get(), &made), -1);
    EXPECT_EQ(r->atlas, before);
    EXPECT_EQ(ui_emoji_version(r.get()), 3u);

    // a page changed on disk after the commit fails verification
    CachePtr other{quorvane_emoji_cache_open(tmp.file("other").c_str())};
    ASSERT_TRUE(commit_fixture(other.get(), "emoji-pack"));
    std::vector<uint8_t> bytes = qvtest::file_bytes(tmp.file("other/pages/things.png"));
    bytes[bytes.size() / 2] ^= 1;
    qvtest::put_file(tmp.file("other/pages/things.png"), bytes);
    EXPECT_EQ(ui_emoji_load(r.get(), other.get()), -1);
    EXPECT_EQ(r->atlas, before);
    EXPECT_TRUE(still_draws());

    // no cache, or a cache without a pack: the atlas goes, version 0
    CachePtr bare{quorvane_emoji_cache_open(tmp.file("bare").c_str())};
    EXPECT_EQ(ui_emoji_load(r.get(), bare.get()), 0);
    EXPECT_EQ(r->atlas, nullptr);
    EXPECT_EQ(ui_emoji_version(r.get()), 0u);
    ASSERT_EQ(ui_emoji_load(r.get(), own.get()), 0);
    ui_emoji_invalidate(r.get());
    EXPECT_EQ(ui_emoji_load(r.get(), nullptr), 0);
    EXPECT_EQ(r->atlas, nullptr);
    EXPECT_EQ(r->dirty, 0);
    al_set_target_bitmap(target.get());
    EXPECT_EQ(ui_emoji_draw_code(r.get(), own.get(), "grin", 16, 16, 32), 0);
}

TEST_F(Renderer, NullArgumentsDrawNothing) {
    ASSERT_TRUE(commit_fixture(own.get(), "emoji-pack"));
    EXPECT_EQ(ui_emoji_load(nullptr, own.get()), -1);
    EXPECT_EQ(ui_emoji_version(nullptr), 0u);
    EXPECT_EQ(ui_emoji_sync(nullptr, own.get()), 0);
    ui_emoji_invalidate(nullptr);
    ui_emoji_set_other(nullptr, r.get(), own.get());
    const quorvane_emoji_entry *grin = quorvane_emoji_cache_lookup(own.get(), "grin");
    ASSERT_NE(grin, nullptr);
    al_set_target_bitmap(target.get());
    EXPECT_EQ(ui_emoji_draw_entry(nullptr, grin, 0, 0, 32), 0);
    EXPECT_EQ(ui_emoji_draw_entry(r.get(), grin, 0, 0, 32), 0) << "no atlas yet";
    ASSERT_EQ(ui_emoji_load(r.get(), own.get()), 0);
    EXPECT_EQ(ui_emoji_draw_entry(r.get(), nullptr, 0, 0, 32), 0);
    EXPECT_EQ(ui_emoji_draw_code(r.get(), nullptr, "grin", 0, 0, 32), 0);
    EXPECT_EQ(ui_emoji_draw_code(r.get(), own.get(), nullptr, 0, 0, 32), 0);
    EXPECT_EQ(ui_emoji_draw_entry(r.get(), grin, 0, 0, 0), 0) << "no size";
    // squares no screen shows: none is handed to the graphics library, whose
    // software blit stalls (seconds) on a far-off corner or a huge size
    const struct {
        float x, y, size;
        int drawn;
    } squares[] = {
        {16, 16, 32, 1},           {-16, -16, 32, 1},        {-1e5f, -1e5f, 1e9f, 0},
        {1e5f, 0, 32, 0},          {0, -1e5f, 32, 0},        {0, 0, 1e6f, 0},
        {0, 0, -4, 0},             {NAN, 0, 32, 0},          {0, 0, INFINITY, 0},
    };
    for (const auto &q : squares) {
        SCOPED_TRACE(testing::Message() << q.x << ", " << q.y << ", " << q.size);
        EXPECT_EQ(ui_emoji_draw_entry(r.get(), grin, q.x, q.y, q.size), q.drawn);
    }
    ui_emoji *gone = nullptr;
    ui_emoji_free(&gone);
    EmojiPtr spare{ui_emoji_new()};
    ui_emoji *raw = spare.release();
    ui_emoji_free(&raw);
    EXPECT_EQ(raw, nullptr);
}

TEST_F(Renderer, SyncReloadsOnNewVersionOrWhenInvalidated) {
    ASSERT_TRUE(commit_fixture(own.get(), "emoji-pack"));
    const struct {
        const char *step;
        int invalidate;
        int want;
        uint32_t version;
    } steps[] = {
        {"first sync loads", 0, 1, 3}, {"nothing changed", 0, 0, 3}, {"invalidated", 1, 1, 3},
        {"reloaded once", 0, 0, 3},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.step);
        if (s.invalidate) ui_emoji_invalidate(r.get());
        EXPECT_EQ(ui_emoji_sync(r.get(), own.get()), s.want);
        EXPECT_EQ(ui_emoji_version(r.get()), s.version);
    }
    // the worker commits version 4 through its own handle; ours reloads it
    CachePtr worker{quorvane_emoji_cache_open(tmp.file("emoji-cache").c_str())};
    std::string text = qvtest::read_file(fixture("emoji-pack") + "/pack");
    text.replace(text.find("version 3"), 9, "version 4");
    ASSERT_TRUE(commit_text(worker.get(), text, fixture("emoji-pack") + "/pages"));
    EXPECT_EQ(ui_emoji_sync(r.get(), own.get()), 0) << "our handle still holds version 3";
    ASSERT_EQ(quorvane_emoji_cache_reload_committed(own.get()), 0);
    EXPECT_EQ(ui_emoji_sync(r.get(), own.get()), 1);
    EXPECT_EQ(ui_emoji_version(r.get()), 4u);
    EXPECT_EQ(ui_emoji_sync(r.get(), own.get()), 0);
}

// A newly committed pack whose page goes bad on disk: the renderer keeps the
// atlas of the pack before, but the cache already hands out the new pack's
// entries, whose page and cell numbers name other pictures in that atlas
// (the new pack lists its pages the other way round, so its "grin" sits
// where the old atlas holds the dog). Such entries draw nothing, and the bad
// version is read again only when the cache moves on or the caller asks.
TEST_F(Renderer, AFailedReloadDrawsNoEntryOfTheNewPackFromTheOldAtlas) {
    const std::string pages = fixture("emoji-pack") + "/pages";
    const std::string v3 = qvtest::read_file(fixture("emoji-pack") + "/pack");
    // the pages listed the other way round, each entry following its page
    auto swapped = [&](const char *version) {
        std::string out;
        size_t faces = 0;
        for (size_t pos = 0; pos < v3.size();) {
            const size_t end = std::min(v3.find('\n', pos), v3.size());
            std::string line = v3.substr(pos, end - pos);
            pos = end + 1;
            if (line.rfind("version ", 0) == 0) line = std::string("version ") + version;
            if (line.rfind("entry ", 0) == 0) {
                char &page = line[line.find(' ', 6) + 1];
                page = page == '0' ? '1' : '0';
            }
            if (line.rfind("page faces.png", 0) == 0) faces = out.size();
            if (line.rfind("page things.png", 0) == 0) out.insert(faces, line + "\n");
            else out += line + "\n";
        }
        return out;
    };
    const std::string things_file = tmp.file("emoji-cache/pages/things.png");
    const std::vector<uint8_t> good = qvtest::file_bytes(pages + "/things.png");
    auto spoil = [&] {
        std::vector<uint8_t> bad = good;
        bad[bad.size() / 2] ^= 1;
        qvtest::put_file(things_file, bad);
    };
    auto grin_is = [&](int want) {
        return cell_diff("emoji-pack", "faces.png", 0,
                         [&] { return ui_emoji_draw_code(r.get(), own.get(), "grin", 16, 16, 32); }) == want;
    };
    auto draws_nothing = [&](const char *code) {
        al_set_target_bitmap(target.get());
        al_clear_to_color(al_map_rgba(0, 0, 0, 0));
        return ui_emoji_draw_code(r.get(), own.get(), code, 16, 16, 32) == 0 && ink() == 0;
    };

    ASSERT_TRUE(commit_fixture(own.get(), "emoji-pack"));
    ASSERT_EQ(ui_emoji_sync(r.get(), own.get()), 1);
    ASSERT_EQ(ui_emoji_version(r.get()), 3u);
    ASSERT_TRUE(grin_is(0));
    const N_ATLAS *v3_atlas = r->atlas;

    // version 4 is committed whole; then its page goes bad on disk
    ASSERT_TRUE(commit_text(own.get(), swapped("4"), pages));
    const quorvane_emoji_entry *grin = quorvane_emoji_cache_lookup(own.get(), "grin");
    ASSERT_NE(grin, nullptr);
    ASSERT_EQ(grin->page, 1u) << "the new pack's grin names the cell of the old atlas's dog";
    spoil();
    EXPECT_EQ(ui_emoji_sync(r.get(), own.get()), 1);
    EXPECT_EQ(ui_emoji_version(r.get()), 3u);
    EXPECT_EQ(r->atlas, v3_atlas) << "the old atlas is kept";
    for (const char *code : {"grin", "dog", "rocket", "heart"}) EXPECT_TRUE(draws_nothing(code)) << code;
    for (int frame = 0; frame < 3; frame++) EXPECT_EQ(ui_emoji_sync(r.get(), own.get()), 0) << "frame " << frame;

    // mended on disk: nothing reads it until asked
    qvtest::put_file(things_file, good);
    EXPECT_EQ(ui_emoji_sync(r.get(), own.get()), 0);
    EXPECT_EQ(ui_emoji_version(r.get()), 3u);
    ui_emoji_invalidate(r.get());
    EXPECT_EQ(ui_emoji_sync(r.get(), own.get()), 1);
    EXPECT_EQ(ui_emoji_version(r.get()), 4u);
    EXPECT_TRUE(grin_is(0)) << "the new atlas draws the new pack's grin";

    // a newer version fails too: tried once, then left alone; version 4's
    // atlas draws none of version 5's entries
    ASSERT_TRUE(commit_text(own.get(), swapped("5"), pages));
    spoil();
    EXPECT_EQ(ui_emoji_sync(r.get(), own.get()), 1);
    EXPECT_EQ(ui_emoji_version(r.get()), 4u);
    EXPECT_TRUE(draws_nothing("grin"));
    EXPECT_EQ(ui_emoji_sync(r.get(), own.get()), 0);
    // a direct load of the same bad version fails and keeps the atlas
    EXPECT_EQ(ui_emoji_load(r.get(), own.get()), -1);
    EXPECT_EQ(ui_emoji_version(r.get()), 4u);
}

// A load decodes nothing; drawing decodes the entry's page alone, with the
// new-bitmap settings of the load, and leaves the caller's as they were. A
// page none of whose entries is drawn over UI_EMOJI_PAGE_KEEP look-overs is
// let go (the page drawn meanwhile stays), and draws the same once asked again.
TEST_F(Renderer, PagesAreDecodedWhileDrawn) {
    ASSERT_TRUE(commit_fixture(own.get(), "emoji-pack"));
    const int caller_flags = al_get_new_bitmap_flags();
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP | ALLEGRO_MIN_LINEAR);
    ASSERT_EQ(ui_emoji_load(r.get(), own.get()), 0);
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    ASSERT_NE(r->atlas, nullptr);
    ASSERT_EQ(r->atlas->npages, 2u);
    EXPECT_FALSE(n_atlas_page_ready(r->atlas, 0) || n_atlas_page_ready(r->atlas, 1)) << "nothing decoded at the load";

    auto draws = [&](const char *code, const char *page, int slot) {
        return cell_diff("emoji-pack", page, slot, [&] { return ui_emoji_draw_code(r.get(), own.get(), code, 16, 16, 32); }) == 0;
    };
    EXPECT_TRUE(draws("grin", "faces.png", 0));
    EXPECT_TRUE(n_atlas_page_ready(r->atlas, 0));
    EXPECT_FALSE(n_atlas_page_ready(r->atlas, 1)) << "the page nothing was drawn from";
    EXPECT_EQ(al_get_bitmap_flags(r->atlas->pages[0].bitmap) & ALLEGRO_MIN_LINEAR, ALLEGRO_MIN_LINEAR);
    EXPECT_EQ(al_get_new_bitmap_flags(), ALLEGRO_MEMORY_BITMAP);
    EXPECT_TRUE(draws("dog", "things.png", 0));
    EXPECT_TRUE(n_atlas_page_ready(r->atlas, 1));

    // look-overs come with draws, once a second at most: each one is let due here
    for (uint32_t i = 0; i < UI_EMOJI_PAGE_KEEP; i++) {
        r->swept_at = -1e9;
        ASSERT_TRUE(draws("heart", "faces.png", 4));
        ASSERT_TRUE(n_atlas_page_ready(r->atlas, 1)) << "look-over " << i;
    }
    r->swept_at = -1e9;
    EXPECT_TRUE(draws("fire", "faces.png", 7));
    EXPECT_FALSE(n_atlas_page_ready(r->atlas, 1)) << "not drawn over the last look-overs";
    EXPECT_TRUE(n_atlas_page_ready(r->atlas, 0));
    EXPECT_TRUE(draws("rocket", "things.png", 7));
    EXPECT_TRUE(n_atlas_page_ready(r->atlas, 1));
    al_set_new_bitmap_flags(caller_flags);
}

// A page that no longer reads when it is first drawn (changed on disk after
// the load) draws nothing and is not read again on every frame; the next
// load, once it is mended, draws it.
TEST_F(Renderer, APageSpoiledAfterTheLoadDrawsNothing) {
    ASSERT_TRUE(commit_fixture(own.get(), "emoji-pack"));
    ASSERT_EQ(ui_emoji_load(r.get(), own.get()), 0);
    const std::string file = tmp.file("emoji-cache/pages/things.png");
    const std::vector<uint8_t> good = qvtest::file_bytes(file);
    std::vector<uint8_t> bad = good;
    bad[bad.size() / 2] ^= 1;
    qvtest::put_file(file, bad);
    al_set_target_bitmap(target.get());
    al_clear_to_color(al_map_rgba(0, 0, 0, 0));
    EXPECT_EQ(ui_emoji_draw_code(r.get(), own.get(), "dog", 16, 16, 32), 0);
    EXPECT_EQ(ink(), 0);
    EXPECT_EQ(r->pages[1].failed, 1);
    EXPECT_EQ(cell_diff("emoji-pack", "faces.png", 0, [&] { return ui_emoji_draw_code(r.get(), own.get(), "grin", 16, 16, 32); }), 0)
        << "the other page draws";
    qvtest::put_file(file, good);
    EXPECT_EQ(ui_emoji_draw_code(r.get(), own.get(), "dog", 16, 16, 32), 0) << "not read again before a load";
    ASSERT_EQ(ui_emoji_load(r.get(), own.get()), 0);
    EXPECT_EQ(cell_diff("emoji-pack", "things.png", 0, [&] { return ui_emoji_draw_code(r.get(), own.get(), "dog", 16, 16, 32); }), 0);
}

// The second set's entries are drawn from the second renderer's atlas, whichever
// cache found them; two renderers naming each other still draw once.
TEST_F(Renderer, SecondSetDrawsThroughItsRenderer) {
    ASSERT_TRUE(commit_fixture(own.get(), "emoji-pack"));
    ASSERT_TRUE(commit_fixture(noto.get(), "emoji-noto"));
    EmojiPtr second{ui_emoji_new()};
    ASSERT_EQ(ui_emoji_load(r.get(), own.get()), 0);
    ASSERT_EQ(ui_emoji_load(second.get(), noto.get()), 0);
    quorvane_emoji_cache_set_layers(own.get(), nullptr, noto.get());
    auto draws = [&](const char *code) {
        return [&, code] { return ui_emoji_draw_code(r.get(), own.get(), code, 16, 16, 32); };
    };

    // without the second renderer an entry of the second set is not ours to
    // draw: its page and cell would index our atlas and show another picture
    EXPECT_EQ(cell_diff("emoji-noto", "noto.png", 4, draws("sunny")), -1);
    EXPECT_EQ(ink(), 0);

    ui_emoji_set_other(r.get(), second.get(), noto.get());
    ui_emoji_set_other(second.get(), r.get(), own.get());
    EXPECT_EQ(cell_diff("emoji-noto", "noto.png", 4, draws("sunny")), 0);
    EXPECT_EQ(cell_diff("emoji-noto", "noto.png", 7, draws("rainbow")), 0);
    EXPECT_EQ(cell_diff("emoji-pack", "faces.png", 0, draws("grin")), 0) << "our own name wins on the last layer";
    const ui_emoji_renderer kit = ui_emoji_kit_renderer(r.get());
    ASSERT_NE(kit.draw_entry, nullptr);
    EXPECT_EQ(cell_diff("emoji-noto", "noto.png", 5, [&] {
                  kit.draw_entry(kit.emoji, quorvane_emoji_cache_lookup(own.get(), "tree"), 16, 16, 32);
                  return 1;
              }),
              0);

    // setting itself as the other clears it
    ui_emoji_set_other(r.get(), r.get(), own.get());
    EXPECT_EQ(r->other, nullptr);
    EXPECT_EQ(r->other_cache, nullptr);
}

}  // namespace
