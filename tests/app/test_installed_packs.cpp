// The packs the build installs beside the program (tools/packs), as a new
// install meets them: seeded into an account's caches the way signing in
// does, every page read back through the cache's hash check, the server's
// sticker pack signed and brought in page by page as the session would; the
// common shortcodes, the quick reactions and the picker's category icons
// resolve; and ":thumbsup:" in a message is drawn by the real markdown
// renderer as a coloured picture, from the set the emoji style chooses.
#include "client_msgact.h"
#include "test_ui_md_support.h"
#include "ui_emojiseed.h"

#include <filesystem>

using namespace qvgui;
using namespace qvemoji;

namespace {

namespace fs = std::filesystem;

const std::string kInstalled = QV_PACK_DIR;

std::unique_ptr<quorvane_emojipack, decltype(&quorvane_emojipack_free)> parse_installed(const std::string &pack) {
    const std::string text = qvtest::read_file(kInstalled + "/" + pack + "/pack");
    return {quorvane_emojipack_parse(text.data(), text.size()), quorvane_emojipack_free};
}

struct InstalledPacks : ::testing::Test {
    AllegroScope al;
    mdtest::Fonts fonts;
    qvtest::TempDir tmp;
    std::string cache_dir = tmp.file("account/emoji-cache");
    CachePtr own, noto;
    EmojiPtr own_r{ui_emoji_new()}, noto_r{ui_emoji_new()};

    void SetUp() override {
        ASSERT_TRUE(al.ok);
        ASSERT_TRUE(fonts.load());
        ASSERT_TRUE(fs::is_directory(kInstalled)) << kInstalled << ": the build did not install the packs";
        fs::create_directories(tmp.file("account"));
        fs::create_directory_symlink(kInstalled, tmp.file("DATA"));
        {
            qvtest::InDir in(tmp.path);  // signing in seeds from "DATA/" of the working directory
            emoji_seed_at_signin(cache_dir.c_str());
        }
        own.reset(quorvane_emoji_cache_open(cache_dir.c_str()));
        noto.reset(quorvane_emoji_cache_open((cache_dir + "-noto").c_str()));
        ASSERT_TRUE(own && noto);
        ASSERT_EQ(ui_emoji_load(own_r.get(), own.get()), 0);
        ASSERT_EQ(ui_emoji_load(noto_r.get(), noto.get()), 0);
    }

    // The message TEXT drawn by the markdown renderer, black on white, with
    // CACHE and its renderer R (the application's emoji cache and renderer).
    BitmapPtr draw(const char *text, const quorvane_emoji_cache *cache, ui_emoji *r) {
        BitmapPtr b = memory_bitmap(240, 48);
        al_set_target_bitmap(b.get());
        al_clear_to_color(al_map_rgb(255, 255, 255));
        const ui_md_fonts f = fonts.main();
        const ui_emoji_renderer renderer = ui_emoji_kit_renderer(r);
        ui_md_draw(&f, text, cache, 0, 0, 0, 8, 8, 220, &renderer);
        return b;
    }
};

// Pixels of clear colour: black text and its grey edges on white have none.
int coloured(ALLEGRO_BITMAP *b) {
    int n = 0;
    for (int y = 0; y < al_get_bitmap_height(b); y++)
        for (int x = 0; x < al_get_bitmap_width(b); x++) {
            const Rgba p = rgba(al_get_pixel(b, x, y));
            n += std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b}) > 80;
        }
    return n;
}

int differing(ALLEGRO_BITMAP *a, ALLEGRO_BITMAP *b) {
    int n = 0;
    for (int y = 0; y < al_get_bitmap_height(a); y++)
        for (int x = 0; x < al_get_bitmap_width(a); x++) n += !(rgba(al_get_pixel(a, x, y)) == rgba(al_get_pixel(b, x, y)));
    return n;
}

TEST_F(InstalledPacks, SeededPacksAreWholeAndEveryPageMatchesItsHash) {
    for (const auto &[dir, pack] : {std::pair{cache_dir, "emoji-pack"}, std::pair{cache_dir + "-noto", "emoji-noto"}}) {
        SCOPED_TRACE(pack);
        EXPECT_EQ(qvtest::read_file(dir + "/pack"), qvtest::read_file(kInstalled + "/" + pack + "/pack"));
        CachePtr c{quorvane_emoji_cache_open(dir.c_str())};
        const quorvane_emojipack *p = quorvane_emoji_cache_pack(c.get());
        ASSERT_NE(p, nullptr);
        EXPECT_GT(quorvane_emojipack_entry_count(p), 1000u) << "a whole emoji set, not a sample";
        for (size_t i = 0; i < quorvane_emojipack_page_count(p); i++) {
            uint8_t *data = nullptr;
            size_t len = 0;
            EXPECT_EQ(quorvane_emoji_cache_read_page(c.get(), quorvane_emojipack_page(p, i)->name, &data, &len), 0);
            free(data);
        }
    }
}

TEST_F(InstalledPacks, TheServersStickerPackSignedIsBroughtInPageByPage) {
    auto stickers = parse_installed("stickers");
    ASSERT_TRUE(stickers);
    EXPECT_GE(quorvane_emojipack_cell(stickers.get()), 64u) << "stickers are drawn four lines high";
    CachePtr c{quorvane_emoji_cache_open(tmp.file("account/sticker-cache").c_str())};
    ASSERT_TRUE(commit_text(c.get(), qvtest::read_file(kInstalled + "/stickers/pack"), kInstalled + "/stickers/pages"));
    EXPECT_NE(quorvane_emoji_cache_lookup(c.get(), "grin"), nullptr);
}

TEST_F(InstalledPacks, CommonShortcodesQuickReactionsAndCategoryIconsResolve) {
    for (const char *pack : {"emoji-pack", "emoji-noto"}) {
        SCOPED_TRACE(pack);
        auto p = parse_installed(pack);
        ASSERT_TRUE(p);
        for (const char *code : {"thumbsup", "grin", "heart", "joy", "smile", "wave", "fire", "rocket"})
            EXPECT_NE(quorvane_emojipack_lookup(p.get(), code), nullptr) << code;
        // every reaction the quick-reaction button cycles through
        const char *code = quorvane_quick_react_next(nullptr);
        for (int i = 0; i < 7; i++, code = quorvane_quick_react_next(code))
            EXPECT_NE(quorvane_emojipack_lookup(p.get(), code), nullptr) << code;
        const struct {
            const char *code;
            int category;
        } icons[] = {{"grin", QV_EMOJI_CAT_FACES},     {"thumbsup", QV_EMOJI_CAT_PEOPLE}, {"heart", QV_EMOJI_CAT_SYMBOLS},
                     {"dog", QV_EMOJI_CAT_NATURE},     {"apple", QV_EMOJI_CAT_FOOD},      {"party", QV_EMOJI_CAT_THINGS}};
        for (const auto &icon : icons) {
            const quorvane_emoji_entry *e = quorvane_emojipack_lookup(p.get(), icon.code);
            ASSERT_NE(e, nullptr) << icon.code;
            EXPECT_EQ(quorvane_emoji_category(e), icon.category) << icon.code;
        }
        // the names the list keeps besides an entry's own are found by the picker's search
        EXPECT_TRUE(quorvane_emoji_search_match(quorvane_emojipack_lookup(p.get(), "thumbsup"), "thumbs_up"));
    }
}

TEST_F(InstalledPacks, ThumbsupInAMessageIsAColouredPictureFromTheChosenSet) {
    const char *text = "ok :thumbsup: then";
    BitmapPtr plain = draw(text, nullptr, nullptr);
    EXPECT_EQ(coloured(plain.get()), 0) << "without a pack the shortcode is black text";

    for (int style : {0, 1}) {
        SCOPED_TRACE(style);
        emoji_link_styles(own.get(), own_r.get(), noto.get(), noto_r.get(), style);
        BitmapPtr shown = draw(text, own.get(), own_r.get());
        EXPECT_GT(coloured(shown.get()), 60) << "a picture, not text";
        EXPECT_GT(differing(shown.get(), plain.get()), 100);
        // the set the style puts first draws it: the same pixels as that set alone
        BitmapPtr own_alone = [&] {
            quorvane_emoji_cache_set_layers(own.get(), nullptr, nullptr);
            ui_emoji_set_other(own_r.get(), nullptr, nullptr);
            return draw(text, own.get(), own_r.get());
        }();
        BitmapPtr noto_alone = draw(text, noto.get(), noto_r.get());
        EXPECT_GT(differing(own_alone.get(), noto_alone.get()), 50) << "the two sets draw it differently";
        EXPECT_EQ(differing(shown.get(), style == 1 ? noto_alone.get() : own_alone.get()), 0);
    }
}

TEST_F(InstalledPacks, AnEmojiOnlyTheNotoSetHasIsDrawnFromItInEitherStyle) {
    auto own_pack = parse_installed("emoji-pack"), noto_pack = parse_installed("emoji-noto");
    ASSERT_TRUE(own_pack && noto_pack);
    ASSERT_EQ(quorvane_emojipack_lookup(own_pack.get(), "melting_face"), nullptr);
    ASSERT_NE(quorvane_emojipack_lookup(noto_pack.get(), "melting_face"), nullptr);
    const char *text = ":melting_face:";
    BitmapPtr noto_alone = draw(text, noto.get(), noto_r.get());
    EXPECT_GT(coloured(noto_alone.get()), 60);
    for (int style : {0, 1}) {
        SCOPED_TRACE(style);
        emoji_link_styles(own.get(), own_r.get(), noto.get(), noto_r.get(), style);
        BitmapPtr shown = draw(text, own.get(), own_r.get());
        EXPECT_EQ(differing(shown.get(), noto_alone.get()), 0);
    }
}

}  // namespace
