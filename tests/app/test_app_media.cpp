// Pictures, files and downloads in the chat. Alone: the size texts, the
// free download name and the paths that cannot hold one, the picture cache's
// eviction order, the 30 s before a failed picture is asked again (on the
// GUI clock's seam), the saved copy an Open takes by its bytes, and the
// desktop's opener run with exactly its two arguments, what came of it
// said, and nobody left to wait for. With two people on the project's
// server through their real workers: a picture, a file and a picture over
// 8 MiB sent by one reach the other's chat as an inline picture reduced to
// 512 pixels (looked at with ImageMagick's identify), a file card and a
// card that fetched nothing; downloads land in the data folder under free
// names and whole; one transfer runs at a time, and a view asked for while
// an inline picture loads waits for it and then loads.
#include "app_support.h"
#include "chat_seed_support.h"
#include "engine_support.h"
#include "gui_bench.h"
#include "registered_support.h"

#include "app_media.h"
#include "n_gui_text.h"
#include "quorvane_crypto.h"
#include "quorvane_msg.h"
#include "screen_gallery.h"
#include "ui_chat_media.h"
#include "ui_emoji.h"
#include "worker.h"

#include <allegro5/allegro_image.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

double g_now = 1000;
double test_now() { return g_now; }

struct Clock {
    Clock() { n_gui_set_time_source(test_now); }
    ~Clock() { n_gui_set_time_source(nullptr); }
};

TEST(MediaText, SizesAsTheCardShowsThem) {
    const struct {
        uint64_t bytes;
        const char *want;
    } rows[] = {
        {0, "0 B"},           {1023, "1023 B"},       {1024, "1.0 KiB"},           {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"}, {1048576, "1.0 MiB"}, {3u << 20, "3.0 MiB"},      {(1ull << 30) - 1, "1024.0 MiB"},
        {1ull << 30, "1.0 GiB"}, {5ull << 30, "5.0 GiB"},
    };
    for (const auto &r : rows) {
        char out[32];
        app_media_size_text(r.bytes, out, sizeof out);
        EXPECT_STREQ(out, r.want) << r.bytes;
    }
}

// A second download of a name becomes "name (2).ext", a third "(3)"; a name
// without an extension, or one that only starts with a dot, gets the number
// at its end; a path that would not fit what the worker writes to is
// refused, never cut.
TEST(MediaDownloadName, FreeNamesAndPathsThatDoNotFit) {
    qvtest::TempDir dir;
    const std::string d = dir.path;
    const struct {
        const char *name;
        std::vector<std::string> present;
        const char *want;
    } rows[] = {
        {"photo.jpg", {}, "photo.jpg"},
        {"photo.jpg", {"photo.jpg"}, "photo (2).jpg"},
        {"photo.jpg", {"photo.jpg", "photo (2).jpg"}, "photo (3).jpg"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (2).gz"},
        {"README", {"README"}, "README (2)"},
        {".bashrc", {".bashrc"}, ".bashrc (2)"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        qvtest::TempDir here;
        for (const std::string &p : r.present) qvtest::write_file(here.file(p), "x");
        char out[QV_DL_TARGET_MAX];
        ASSERT_EQ(app_download_free_name(here.path.c_str(), r.name, out, sizeof out), 0);
        EXPECT_EQ(std::string(out), here.file(r.want));
    }
    // a dangling link holds its name too: nothing is written through it
    qvtest::TempDir links;
    ASSERT_EQ(symlink("/nonexistent/target", links.file("a.txt").c_str()), 0);
    char out[QV_DL_TARGET_MAX];
    ASSERT_EQ(app_download_free_name(links.path.c_str(), "a.txt", out, sizeof out), 0);
    EXPECT_EQ(std::string(out), links.file("a (2).txt"));

    // the worker takes paths of at most 511 bytes: 511 fits, 512 does not,
    // and "(2)" that would push a fitting name past it is refused as well
    std::string deep = "/tmp";
    for (int i = 0; i < 4; i++) deep += "/" + std::string(99, 'd');
    const std::string fits(511 - deep.size() - 1, 'n'), over(512 - deep.size() - 1, 'n');
    ASSERT_EQ(app_download_free_name(deep.c_str(), fits.c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::strlen(out), 511u);
    EXPECT_EQ(app_download_free_name(deep.c_str(), over.c_str(), out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(app_download_free_name(d.c_str(), "", out, sizeof out), -1);
}

// A peer's name may take the file system's whole 255 bytes: the second copy
// must still get a name it can hold (it was refused as a path too long),
// its number taking room from the stem on a character's boundary, or from
// the name's end when an extension leaves no stem to cut.
TEST(MediaDownloadName, NamesOfTheFullLengthTakeTheNumberFromTheirStem) {
    std::string e125;
    for (int i = 0; i < 125; i++) e125 += "\xc3\xa9";
    const struct {
        std::string name, want;
    } rows[] = {
        {std::string(251, 'a') + ".bin", std::string(247, 'a') + " (2).bin"},
        {e125 + ".txt", e125.substr(0, 246) + " (2).txt"},
        {"a." + std::string(253, 'x'), "a." + std::string(249, 'x') + " (2)"},
        {std::string(255, 'n'), std::string(251, 'n') + " (2)"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.want);
        ASSERT_EQ(r.name.size() <= QV_DL_NAME_MAX, true);
        qvtest::TempDir here;
        qvtest::write_file(here.file(r.name), "x");
        char out[QV_DL_TARGET_MAX];
        ASSERT_EQ(app_download_free_name(here.path.c_str(), r.name.c_str(), out, sizeof out), 0);
        EXPECT_EQ(std::string(out), here.file(r.want));
        // the file system takes it
        qvtest::write_file(out, "y");
        EXPECT_EQ(qvtest::read_file(out), "y");
    }
}

// The copy an Open takes instead of saving the file once more: the name or
// a numbered one that holds the very bytes (size and digest); a file of
// that name with other bytes, of another length, or a link to the right
// bytes is none.
TEST(MediaDownloadName, TheSavedCopyIsTheOneThatHoldsTheSameBytes) {
    ASSERT_EQ(quorvane_crypto_init(), 0);
    const std::string bytes = "the agenda, as sent\n";
    quorvane_blob_ref blob{};
    blob.size = bytes.size();
    ASSERT_EQ(quorvane_blake2b(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), blob.hash), 0);
    const std::string same_length_other(bytes.size(), 'x');
    const struct {
        const char *what;
        std::vector<std::pair<std::string, std::string>> present;  // name, contents
        const char *want;                                          // null: none
    } rows[] = {
        {"nothing saved", {}, nullptr},
        {"the name holds it", {{"agenda.txt", bytes}}, "agenda.txt"},
        {"the name holds other bytes", {{"agenda.txt", same_length_other}}, nullptr},
        {"the name holds more", {{"agenda.txt", bytes + "!"}}, nullptr},
        {"a numbered copy holds it", {{"agenda.txt", "edited"}, {"agenda (2).txt", bytes}}, "agenda (2).txt"},
        {"past a gap", {{"agenda (3).txt", bytes}}, "agenda (3).txt"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        qvtest::TempDir here;
        for (const auto &[name, text] : r.present) qvtest::write_file(here.file(name), text);
        char out[QV_DL_TARGET_MAX];
        EXPECT_EQ(app_download_saved_copy(here.path.c_str(), "agenda.txt", &blob, out, sizeof out), r.want ? 0 : -1);
        EXPECT_EQ(std::string(out), r.want ? here.file(r.want) : "");
    }
    qvtest::TempDir links;
    qvtest::write_file(links.file("elsewhere"), bytes);
    ASSERT_EQ(symlink(links.file("elsewhere").c_str(), links.file("agenda.txt").c_str()), 0);
    char out[QV_DL_TARGET_MAX];
    EXPECT_EQ(app_download_saved_copy(links.path.c_str(), "agenda.txt", &blob, out, sizeof out), -1) << "a link is no saved copy";
}

// The opener as the program runs it: the path alone as its one argument,
// and what came of it said: not installed, an exit status, a signal, or
// opened (at its end, or once it ran on past its grace holding the app it
// opened the file in); no child of ours is left behind. The search path is
// set here before any thread of this process runs.
TEST(MediaOpen, TheOpenerIsToldOfAndItsEndIsSaid) {
    Clock clock;
    qvtest::TempDir dir;
    const std::string rec = dir.file("argv"), bin = dir.file("bin");
    fs::create_directory(bin);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::string target = dir.file("a file with spaces; $(rm -rf x).pdf");
    const std::string saved = " Saved to " + target;
    const struct {
        const char *what;
        const char *script;  // null: no opener on the path
        const char *said;
        double wait;         // seconds the clock moves on before the end is looked for
    } rows[] = {
        {"none installed", nullptr, "Not opened: xdg-open is not installed.", 0},
        {"it fails", "exit 4", "Not opened: xdg-open ended with status 4.", 0},
        {"a signal ends it", "kill -9 $$", "Not opened: xdg-open was stopped by a signal.", 0},
        {"it opens and ends", "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > REC", "Opened with the system app.", 0},
        // by its full name: the search path the opener is given holds it alone
        {"it runs on with the app", "exec /bin/sleep 30", "Opened with the system app.", QV_OPENER_GRACE},
    };
    auto app = std::make_unique<quorvane_app>();
    pid_t ran_on = -1;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove(bin + "/xdg-open");
        if (r.script) {
            std::string body = r.script;
            if (const size_t at = body.find("REC"); at != std::string::npos) body.replace(at, 3, "'" + rec + "'");
            qvtest::write_file(bin + "/xdg-open", "#!/bin/sh\n" + body + "\n");
            fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
        }
        setenv("PATH", bin.c_str(), 1);
        app_open_saved(app.get(), target.c_str());
        setenv("PATH", old_path.c_str(), 1);
        const bool started = app->media.opener_pid > 0;
        if (started) {
            EXPECT_STREQ(app->status, "Opening…");
            if (r.wait > 0) ran_on = app->media.opener_pid;
            g_now += r.wait;
        }
        ASSERT_TRUE(qvtest::wait_until([&] {
            app_media_opener_step(app.get());
            return app->media.opener_pid == 0;
        }, 60000));
        const bool fault = std::strncmp(r.said, "Not opened", 10) == 0;
        EXPECT_EQ(std::string(app->status), r.said + (fault ? saved : ""));
        EXPECT_EQ(app->status_kind, fault ? QV_ST_ERROR : QV_ST_SUCCESS);
    }
    EXPECT_EQ(qvtest::read_file(rec), bin + "/xdg-open\n" + target + "\n") << "the path alone, as its one argument";
    // the one that ran on is reaped by its own thread once it ends
    ASSERT_GT(ran_on, 0);
    ASSERT_EQ(kill(ran_on, SIGTERM), 0);
    errno = 0;
    EXPECT_TRUE(qvtest::wait_until([] { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }, 60000))
        << "a child of ours left to wait for";
}

struct MediaAlone : ::testing::Test {
    qvgui::AllegroScope al;
    qvtest::TempDir dir;
    std::unique_ptr<quorvane_app> app = std::make_unique<quorvane_app>();
    quorvane_app *a() { return app.get(); }
    void SetUp() override {
        ASSERT_TRUE(al.ok);
        qvapp::make_headless(a(), dir.file("data"));
    }
    void TearDown() override { app_shutdown(a()); }
    static ALLEGRO_BITMAP *bmp(int w) {
        ALLEGRO_STATE st;
        al_store_state(&st, ALLEGRO_STATE_NEW_BITMAP_PARAMETERS);
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        ALLEGRO_BITMAP *b = al_create_bitmap(w, 1);
        al_restore_state(&st);
        return b;
    }
    static app_media_id id(int n) {
        uint8_t author[16] = {};
        author[0] = 0xa0;
        return app_media_msg_id(author, static_cast<uint64_t>(n));
    }
};

// Sixteen pictures fill the cache; the seventeenth takes the first slot and
// the eighteenth the second, whatever was looked up since (round robin, not
// least recently used); a full picture takes its reduced one's place.
TEST_F(MediaAlone, SeventeenPicturesEvictInRoundRobinOrder) {
    for (int i = 0; i < QV_IMG_SLOTS; i++) {
        const app_media_id m = id(i);
        app_media_cache_put(a(), &m, 0, bmp(10 + i), 1);
    }
    for (int i = 0; i < QV_IMG_SLOTS; i++) {
        const app_media_id m = id(i);
        ASSERT_NE(quorvane_app_cached_image(a(), &m, 0), nullptr) << i;
    }
    const uint32_t gen = a()->media.generation;
    const app_media_id m0 = id(0), m1 = id(1), m2 = id(2), m16 = id(16), m17 = id(17);
    (void)quorvane_app_cached_image(a(), &m0, 0);  // looked at last: still the first to go
    app_media_cache_put(a(), &m16, 0, bmp(100), 1);
    EXPECT_EQ(quorvane_app_cached_image(a(), &m0, 0), nullptr);
    EXPECT_NE(quorvane_app_cached_image(a(), &m1, 0), nullptr);
    EXPECT_NE(a()->media.generation, gen) << "the chat's heights were not told";
    app_media_cache_put(a(), &m17, 0, bmp(101), 1);
    EXPECT_EQ(quorvane_app_cached_image(a(), &m1, 0), nullptr);
    EXPECT_NE(quorvane_app_cached_image(a(), &m2, 0), nullptr);
    EXPECT_EQ(al_get_bitmap_width(quorvane_app_cached_image(a(), &m17, 0)), 101);
    // the same message with another key is another picture
    EXPECT_EQ(quorvane_app_cached_image(a(), &m17, 1), nullptr);
    // the full picture replaces the reduced one of the same message and key
    app_media_cache_put(a(), &m17, 0, bmp(102), 0);
    EXPECT_EQ(al_get_bitmap_width(quorvane_app_cached_image(a(), &m17, 0)), 102);
    EXPECT_EQ(quorvane_app_cached_is_poster(a(), &m17, 0), 0);
    EXPECT_NE(quorvane_app_cached_image(a(), &m2, 0), nullptr) << "a replacement evicted another picture";
}

// The saved file's path is said whole in the status line, cut there on a
// character's boundary: a path of two-byte letters was cut at a byte count
// in the middle of one.
TEST_F(MediaAlone, TheSavedPathIsCutOnACharacter) {
    std::string target = "/";
    for (int i = 0; i < 250; i++) target += "\xc3\xa9";
    ASSERT_LT(target.size(), sizeof a()->media.dl_target);
    std::memcpy(a()->media.dl_target, target.c_str(), target.size() + 1);
    a()->media.dl_active = 1;
    ASSERT_EQ(app_media_done(a(), 1), 1);
    const std::string status = a()->status;
    EXPECT_EQ(n_gui_utf8_valid_prefix(status.data(), status.size()), status.size()) << "a character cut in two";
    EXPECT_EQ(status.rfind("Saved to /\xc3\xa9", 0), 0u) << status;
    EXPECT_GE(status.size(), QV_STATUS_MAX - 1) << "the path was cut short of the line's room";
}

// A peer's file card names the file as a download would save it: the
// control characters and direction marks a peer put in its name are not
// drawn (they stood as boxes, naming a file the user never gets). The card
// of the hostile name is drawn pixel for pixel as the card of the clean one.
TEST_F(MediaAlone, AFileCardShowsTheNameItIsSavedUnder) {
    ALLEGRO_FONT *font = load_font_file("DejaVuSans.ttf", 16);
    ASSERT_NE(font, nullptr);
    ALLEGRO_FONT *builtin = a()->font;
    a()->font = font;
    const chat_media_geom g{20, 1, 10, 600, 610, 400, 0, 300};
    auto card = [&](const char *name) {
        quorvane_file_meta f{};
        f.blob.size = 1234;
        f.blob.chunk_count = quorvane_blob_chunk_count(f.blob.size);
        std::snprintf(f.mime, sizeof f.mime, "application/octet-stream");
        std::snprintf(f.name, sizeof f.name, "%s", name);
        quorvane_ms_msgrec m{};
        m.type = 4;
        m.author[0] = 0xb0;
        m.text_len = quorvane_msg_file_encode(&f, reinterpret_cast<uint8_t *>(m.text), QV_MS_TEXT_MAX);
        EXPECT_GT(m.text_len, 0u);
        qvgui::BitmapPtr bmp = qvgui::memory_bitmap(640, 300);
        al_set_target_bitmap(bmp.get());
        al_clear_to_color(al_map_rgb(0, 0, 0));
        chat_media_draw(a(), &g, &m, 10, chat_media_height(a(), &m, g.L, 16));
        std::vector<uint32_t> px;
        for (int y = 0; y < 300; y++)
            for (int x = 0; x < 640; x++) {
                unsigned char r, gg, b;
                al_unmap_rgb(al_get_pixel(bmp.get(), x, y), &r, &gg, &b);
                px.push_back(uint32_t{r} << 16 | uint32_t{gg} << 8 | b);
            }
        return px;
    };
    const auto clean = card("report.txt");
    EXPECT_NE(clean, card("record.txt")) << "the card draws no name at all";
    EXPECT_EQ(card("re\x1b\x7fport\xc2\x85.txt"), clean) << "control characters drawn";
    EXPECT_EQ(card("rep\xe2\x80\xaeort\xe2\x81\xa6.txt"), clean) << "direction marks drawn";
    EXPECT_EQ(card("../../report.txt"), clean) << "folders drawn";
    a()->font = builtin;
    al_destroy_font(font);
}

// A failed picture is not asked for again for 30 s of the GUI clock.
TEST_F(MediaAlone, AFailedPictureWaitsThirtySeconds) {
    Clock clock;
    g_now = 1000;
    const app_media_id m = id(5), other = id(6);
    app_media_fail_note(a(), &m, 0);
    EXPECT_EQ(img_failed(a(), &m, 0), 1);
    EXPECT_EQ(img_failed(a(), &m, 1), 0);
    EXPECT_EQ(img_failed(a(), &other, 0), 0);
    g_now = 1000 + QV_IMG_RETRY_S - 0.01;
    EXPECT_EQ(img_failed(a(), &m, 0), 1);
    g_now = 1000 + QV_IMG_RETRY_S;
    EXPECT_EQ(img_failed(a(), &m, 0), 0);
}

/* ---- two people on the server ---- */


bool newest_of_type(quorvane_worker *w, const uint8_t conv[16], uint8_t type, quorvane_ms_msgrec *out, int skip = 0) {
    for (size_t n = quorvane_worker_msg_count(w, conv); n-- > 0;)
        if (quorvane_worker_msg_at(w, conv, n, out) == 0 && out->type == type && skip-- == 0) return true;
    return false;
}

struct MediaPair : ::testing::Test {
    qvgui::AllegroScope al;
    qvgui::BitmapPtr target;
    chatseed::Pair pair;
    qvapp::Person &dana = pair.s.dana, &erin = pair.erin;
    uint8_t conv[16] = {};  // erin's id of the chat
    bool stickers = false;  // the server publishes the sticker pack, erin draws with its renderer

    quorvane_app *d() { return pair.d(); }
    quorvane_app *e() { return pair.e(); }
    void SetUp() override {
        ASSERT_TRUE(al.ok);
        ASSERT_TRUE(al_init_image_addon());
        target = qvgui::memory_bitmap(860, 620);
        al_set_target_bitmap(target.get());
        if (stickers)
            pair.s.before_sign_in = [](qvtest::ServerProc &server) { return chatseed::publish_stickers(server, QV_PACK_DIR); };
        pair.make_erin = [this](quorvane_app *r, const std::string &data) {
            qvapp::make_headless(r, data, 0, load_font_file("DejaVuSans.ttf", quorvane_font_px(quorvane_ui_scale_for(620))));
            load_md_fonts(r);
            if (stickers) {
                ASSERT_EQ(app_make_renderers(r), 0);
            }
        };
        // erin's bubbles ask for their pictures as they draw
        pair.step = [this](double now) {
            if (e()->screen == QV_SCR_CHAT || e()->screen == QV_SCR_GALLERY) {
                al_set_target_bitmap(target.get());
                app_draw_frame(e(), now);
            }
        };
        ASSERT_TRUE(pair.start());
        ASSERT_TRUE(until([&] { return quorvane_worker_conv_hidden(d()->worker, d()->conv_id) == 0; }));
    }
    // Ticks both records on the monotonic clock, and draws erin's frame into
    // the memory target while her chat is shown, until PRED holds.
    template <class F> bool until(F pred) { return pair.until(pred); }
    // Dana sends the file at PATH and waits until it went.
    void send(const std::string &path) {
        attach_send_cb(d(), path.c_str());
        ASSERT_STREQ(d()->status, "Sending file…");
        ASSERT_TRUE(until([&] { return !d()->media.transfer_active; })) << d()->status;
        ASSERT_STREQ(d()->status, "Attachment sent.");
    }
    // Erin opens the chat once N files of dana's are in it.
    void erin_opens(size_t files) {
        ASSERT_TRUE(until([&] {
            if (quorvane_worker_find_dm(e()->worker, d()->self_id, conv) != 1) return false;
            size_t n = 0;
            for (size_t i = 0, c = quorvane_worker_msg_count(e()->worker, conv); i < c; i++) {
                quorvane_ms_msgrec m{};
                if (quorvane_worker_msg_at(e()->worker, conv, i, &m) == 0 && m.type == 4) n++;
                quorvane_cleanse(&m, sizeof m);
            }
            return n >= files;
        }));
        quorvane_app_open_conv(e(), conv, "dana");
        ASSERT_TRUE(until([&] { return e()->screen == QV_SCR_CHAT; }));
    }
    // The file record and media id of erin's SKIP-th newest file message
    // (and the message itself, when REC is given).
    void file_at(int skip, quorvane_file_meta *f, app_media_id *id, quorvane_ms_msgrec *rec = nullptr) {
        quorvane_ms_msgrec m{};
        ASSERT_TRUE(newest_of_type(e()->worker, conv, 4, &m, skip));
        ASSERT_EQ(quorvane_msg_file_decode(reinterpret_cast<const uint8_t *>(m.text), m.text_len, f), 0);
        *id = app_media_msg_id(m.author, m.msg_id);
        if (rec) *rec = m;
        quorvane_cleanse(&m, sizeof m);
    }
    // Dana sends NAME, the picture ImageMagick draws from DRAWING (its
    // arguments before the output); erin's record of it once it came.
    void picture_came(const char *name, const std::string &drawing, quorvane_file_meta *f, app_media_id *id,
                      quorvane_ms_msgrec *rec = nullptr) {
        const std::string pic = dana.dir.file(name);
        ASSERT_EQ(qvtest::run_command("convert " + drawing + " png:'" + pic + "'"), 0);
        send(pic);
        ASSERT_TRUE(until([&] { return quorvane_worker_find_dm(e()->worker, d()->self_id, conv) == 1 && quorvane_worker_msg_count(e()->worker, conv) > 0; }));
        file_at(0, f, id, rec);
    }
    std::string downloads() const { return erin.dir.file("data") + "/downloads"; }
    // What dana's worker was handed directly (not through her record) ended, and went.
    bool dana_sent() {
        return until([&] {
            int done = 0, ok = 0;
            return quorvane_worker_xfer_status(d()->worker, nullptr, &done, &ok) == 0 && done && ok;
        });
    }
};

std::string identify(const std::string &png) {
    std::string out;
    return qvtest::run_command("identify -format '%wx%h' '" + png + "'", &out) == 0 ? out : "identify failed";
}

// The three files of a chat: the picture inline at 512 pixels, the binary
// as a card with its size and "Download", the picture over 8 MiB as a card
// with "View" that fetched nothing. The file downloads twice into free
// names, whole and with no temporary file left; a download asked for while
// another runs is refused with the reason.
TEST_F(MediaPair, PictureFileAndLargePictureReachTheChatAndDownloadsTakeFreeNames) {
    const std::string pic = dana.dir.file("wide.png"), bin = dana.dir.file("blob.bin"), big = dana.dir.file("huge.png");
    ASSERT_EQ(qvtest::run_command("convert -size 1000x500 gradient:red-blue png:'" + pic + "'"), 0);
    ASSERT_EQ(qvtest::run_command("head -c 3145728 /dev/urandom > '" + bin + "'"), 0);
    // a small picture padded past 8 MiB (decoders stop at its end)
    ASSERT_EQ(qvtest::run_command("convert -size 64x64 xc:green png:'" + big + "' && head -c $((8388609 - $(stat -c %s '" + big +
                                  "'))) /dev/zero >> '" + big + "'"),
              0);
    ASSERT_EQ(fs::file_size(big), QV_IMG_INLINE_MAX + 1);
    send(pic);
    send(bin);
    send(big);
    erin_opens(3);

    quorvane_file_meta fbig{}, fbin{}, fpic{};
    app_media_id ibig{}, ibin{}, ipic{};
    file_at(0, &fbig, &ibig);
    file_at(1, &fbin, &ibin);
    file_at(2, &fpic, &ipic);
    EXPECT_EQ(fbin.blob.size, 3145728u);
    // the picture comes by itself and is kept reduced
    ASSERT_TRUE(until([&] { return quorvane_app_cached_image(e(), &ipic, 0) != nullptr && !e()->media.img_pending; })) << e()->status;
    ALLEGRO_BITMAP *shown = quorvane_app_cached_image(e(), &ipic, 0);
    EXPECT_EQ(quorvane_app_cached_is_poster(e(), &ipic, 0), 1);
    const std::string thumb = erin.dir.file("cached-thumb.png");
    ASSERT_TRUE(al_save_bitmap(thumb.c_str(), shown));
    EXPECT_EQ(identify(thumb), "512x256");
    // the cards: the file's buttons and the large picture's, and nothing fetched for it
    ASSERT_TRUE(until([&] { return !e()->media.transfer_active; }));
    app_draw_frame(e(), 0);
    float x, y, w, h;
    app_kit_use(e());
    EXPECT_TRUE(ui_find_mark("Download", &x, &y, &w, &h));
    EXPECT_TRUE(ui_find_mark("Open", &x, &y, &w, &h));
    EXPECT_TRUE(ui_find_mark("View", &x, &y, &w, &h));
    EXPECT_TRUE(ui_find_mark("Save", &x, &y, &w, &h));
    EXPECT_TRUE(ui_find_mark("wide.png", &x, &y, &w, &h)) << "the picture's box";
    EXPECT_EQ(quorvane_app_cached_image(e(), &ibig, 0), nullptr);
    EXPECT_FALSE(e()->media.transfer_active) << "a picture over 8 MiB was fetched by itself";

    // two downloads of one name: the second beside the first
    quorvane_app_download_file(e(), &fbin);
    EXPECT_STREQ(e()->status, "Downloading…");
    quorvane_app_download_file(e(), &fbin);
    EXPECT_STREQ(e()->status, "A transfer is already in progress.");
    ASSERT_TRUE(until([&] { return !e()->media.transfer_active; })) << e()->status;
    EXPECT_EQ(std::string(e()->status), "Saved to " + downloads() + "/blob.bin");
    quorvane_app_download_file(e(), &fbin);
    ASSERT_TRUE(until([&] { return !e()->media.transfer_active; })) << e()->status;
    EXPECT_EQ(std::string(e()->status), "Saved to " + downloads() + "/blob (2).bin");
    const std::string sent = qvtest::read_file(bin);
    EXPECT_EQ(qvtest::read_file(downloads() + "/blob.bin"), sent);
    EXPECT_EQ(qvtest::read_file(downloads() + "/blob (2).bin"), sent);
    size_t entries = 0;
    for (const auto &ent : fs::directory_iterator(downloads())) {
        (void)ent;
        entries++;
    }
    EXPECT_EQ(entries, 2u) << "a temporary file stayed beside the downloads";
    quorvane_cleanse(&fbig, sizeof fbig);
    quorvane_cleanse(&fbin, sizeof fbin);
    quorvane_cleanse(&fpic, sizeof fpic);
}

// A view asked for while the same picture's inline version loads waits for
// it ("Loading image…") and then loads the full picture; a save asked for
// behind it is queued too only while nothing else is; a view while a file
// is being sent is refused. The viewer goes back to the chat with Escape.
TEST_F(MediaPair, AViewDuringAnInlineFetchIsQueuedAndThenLoads) {
    const std::string pic = dana.dir.file("wide.png");
    ASSERT_EQ(qvtest::run_command("convert -size 1000x500 gradient:red-blue png:'" + pic + "'"), 0);
    send(pic);
    ASSERT_TRUE(until([&] { return quorvane_worker_find_dm(e()->worker, d()->self_id, conv) == 1 && quorvane_worker_msg_count(e()->worker, conv) > 0; }));
    quorvane_app_open_conv(e(), conv, "dana");
    quorvane_file_meta f{};
    app_media_id id{};
    quorvane_ms_msgrec rec{};
    file_at(0, &f, &id, &rec);
    // the inline picture is on its way (as the bubble's first frame asks
    // for it); the pump that would complete it runs only on a tick
    quorvane_app_auto_image(e(), &f, &id, 0);
    ASSERT_TRUE(e()->media.img_pending && e()->media.img_reduced) << e()->status;
    quorvane_app_open_image(e(), &f, &rec, 0);
    EXPECT_EQ(e()->screen, QV_SCR_GALLERY);
    EXPECT_STREQ(e()->status, "Loading image…");
    EXPECT_EQ(e()->media.queued, QV_MACT_VIEW);
    // a save while the view waits: refused, the queue holds one
    quorvane_app_download_file(e(), &f);
    EXPECT_STREQ(e()->status, "A transfer is already in progress.");
    ASSERT_TRUE(until([&] {
        return quorvane_app_cached_image(e(), &id, 0) && !quorvane_app_cached_is_poster(e(), &id, 0) && !e()->media.transfer_active;
    })) << e()->status;
    ALLEGRO_BITMAP *full = quorvane_app_cached_image(e(), &id, 0);
    EXPECT_EQ(al_get_bitmap_width(full), 1000);
    EXPECT_EQ(al_get_bitmap_height(full), 500);
    EXPECT_EQ(e()->media.queued, QV_MACT_NONE);
    EXPECT_STREQ(e()->status, "");
    app_kit_use(e());
    app_draw_frame(e(), 0);
    float x, y, w, h;
    EXPECT_TRUE(ui_find_mark("picture", &x, &y, &w, &h));
    ui_gallery_escape(e());
    EXPECT_EQ(e()->screen, QV_SCR_CHAT);
    EXPECT_TRUE(qvtest::all_zero(reinterpret_cast<const uint8_t *>(&e()->media.view_file), sizeof e()->media.view_file));

    // a view while dana's record sends a file: refused with the reason
    const std::string bin = dana.dir.file("more.bin");
    ASSERT_EQ(qvtest::run_command("head -c 2097152 /dev/urandom > '" + bin + "'"), 0);
    attach_send_cb(d(), bin.c_str());
    quorvane_app_view_image(d(), &f, &id, 0);
    EXPECT_STREQ(d()->status, "A transfer is already in progress.");
    EXPECT_EQ(d()->media.queued, QV_MACT_NONE);
    ASSERT_TRUE(until([&] { return !d()->media.transfer_active; }));
    quorvane_cleanse(&f, sizeof f);
}

// The size a file claims is its sender's word. One no blob may have is
// refused by the worker with its slot free: Download, Open and View said
// "A transfer is already in progress.", sending the user to wait for a
// transfer there was none of. They say the file cannot be had; nothing is
// armed or queued; a real busy slot still says so.
TEST_F(MediaPair, AFileOfAnImpossibleSizeSaysItCannotBeFetchedNotThatTheSlotIsBusy) {
    quorvane_file_meta real{};
    app_media_id id{};
    quorvane_ms_msgrec rec{};
    ASSERT_NO_FATAL_FAILURE(picture_came("wide.png", "-size 300x200 gradient:red-blue", &real, &id, &rec));
    const struct {
        const char *what;
        void (*act)(quorvane_app *, const quorvane_file_meta *, const quorvane_ms_msgrec *);
        const char *says;
    } actions[] = {
        {"Download", [](quorvane_app *a, const quorvane_file_meta *f, const quorvane_ms_msgrec *) { quorvane_app_download_file(a, f); },
         "Download failed."},
        {"Open", [](quorvane_app *a, const quorvane_file_meta *f, const quorvane_ms_msgrec *) { quorvane_app_open_attachment(a, f); },
         "Download failed."},
        {"View", [](quorvane_app *a, const quorvane_file_meta *f, const quorvane_ms_msgrec *m) { quorvane_app_open_image(a, f, m, 0); },
         "Could not load the image."},
    };
    for (const uint64_t size : {uint64_t{0}, QV_BLOB_MAX + 1, UINT64_MAX})
        for (const auto &a : actions) {
            SCOPED_TRACE(std::string(a.what) + " of " + std::to_string(size) + " bytes");
            quorvane_file_meta f = real;
            f.blob.size = size;
            set_status(e(), QV_ST_PROGRESS, "");
            a.act(e(), &f, &rec);
            EXPECT_STREQ(e()->status, a.says);
            EXPECT_EQ(e()->media.transfer_active, 0);
            EXPECT_EQ(e()->media.queued, QV_MACT_NONE);
            quorvane_app_viewer_close(e());
            quorvane_cleanse(&f, sizeof f);
        }
    // behind a running download: the busy slot for a file that may come, the
    // truth for one that never can
    quorvane_app_download_file(e(), &real);
    ASSERT_STREQ(e()->status, "Downloading…");
    quorvane_app_open_attachment(e(), &real);
    EXPECT_STREQ(e()->status, "A transfer is already in progress.");
    quorvane_file_meta f = real;
    f.blob.size = QV_BLOB_MAX + 1;
    quorvane_app_open_attachment(e(), &f);
    EXPECT_STREQ(e()->status, "Download failed.");
    ASSERT_TRUE(until([&] { return !e()->media.transfer_active; })) << e()->status;
    EXPECT_EQ(std::string(e()->status), "Saved to " + downloads() + "/wide.png");
    quorvane_cleanse(&f, sizeof f);
    quorvane_cleanse(&real, sizeof real);
}

// A picture that failed is not asked for again for 30 s of the GUI clock,
// then it is.
TEST_F(MediaPair, AFailedInlinePictureIsAskedAgainOnlyAfterThirtySeconds) {
    quorvane_file_meta f{};
    app_media_id id{};
    ASSERT_NO_FATAL_FAILURE(picture_came("small.png", "-size 60x30 xc:orange", &f, &id));
    Clock clock;
    g_now = 5000;
    app_media_fail_note(e(), &id, 0);
    quorvane_app_auto_image(e(), &f, &id, 0);
    EXPECT_FALSE(e()->media.img_pending);
    g_now += QV_IMG_RETRY_S;
    quorvane_app_auto_image(e(), &f, &id, 0);
    EXPECT_TRUE(e()->media.img_pending);
    EXPECT_EQ(e()->media.img_reduced, 1);
    ASSERT_TRUE(until([&] { return quorvane_app_cached_image(e(), &id, 0) != nullptr; }));
    quorvane_cleanse(&f, sizeof f);
}

}  // namespace

namespace {

// The own picture picked in the dialog goes up as a 256-pixel PNG; a second
// pick while it travels is told to wait, a file that is no picture is
// refused, and a callback without a path (what a cancelled dialog would
// give, which the pump never calls) does nothing at all. The peer's chat
// then shows it, fetched once and kept.
TEST_F(MediaPair, AnAvatarPickedGoesUpAndABadOrBusyOneSaysWhy) {
    const std::string pic = dana.dir.file("me.jpg"), text = dana.dir.file("notes.txt");
    // purple with an orange disc in its middle: a round avatar shows the disc ringed in purple
    ASSERT_EQ(qvtest::run_command("convert -size 600x300 xc:purple -fill orange -draw 'circle 300,150 300,60' jpg:'" + pic + "'"), 0);
    qvtest::write_file(text, "not a picture");
    // before there is one, erin's list finds none and does not ask again for a while
    ASSERT_TRUE(until([&] { return quorvane_worker_find_dm(e()->worker, d()->self_id, conv) == 1; }));
    e()->now = 500;
    EXPECT_EQ(quorvane_app_peer_avatar(e(), conv), nullptr);
    EXPECT_FALSE(e()->media.transfer_active);
    EXPECT_TRUE(e()->media.av_none[0].used && !std::memcmp(e()->media.av_none[0].id, conv, 16)) << "not remembered as without";
    set_avatar_cb(d(), nullptr);
    EXPECT_STREQ(d()->avatar_result, "");
    EXPECT_FALSE(d()->media.transfer_active);
    set_avatar_cb(d(), text.c_str());
    EXPECT_STREQ(d()->avatar_result, "Could not read that image");
    EXPECT_FALSE(d()->media.transfer_active);
    set_avatar_cb(d(), pic.c_str());
    EXPECT_STREQ(d()->avatar_result, "Uploading avatar…");
    EXPECT_TRUE(d()->avatar_upload_pending);
    set_avatar_cb(d(), pic.c_str());
    EXPECT_STREQ(d()->avatar_result, "Busy - try again shortly");
    ASSERT_TRUE(until([&] { return !d()->media.transfer_active; })) << d()->avatar_result;
    EXPECT_STREQ(d()->avatar_result, "Avatar updated");
    EXPECT_FALSE(d()->avatar_upload_pending);
    EXPECT_STRNE(d()->status, "Attachment sent.") << "the upload was taken for a file";
    // erin's chat with dana shows it once it came (and once the time without
    // one has passed, which the ticks' clock brings): 256 x 128, kept
    ALLEGRO_BITMAP *got = nullptr;
    ASSERT_TRUE(until([&] { return (got = quorvane_app_peer_avatar(e(), conv)) != nullptr; })) << e()->status;
    EXPECT_EQ(al_get_bitmap_width(got), 256);
    EXPECT_EQ(al_get_bitmap_height(got), 128);
    EXPECT_EQ(quorvane_app_peer_avatar(e(), conv), got);
    EXPECT_FALSE(e()->media.transfer_active) << "a kept avatar was asked for again";

    // erin's list draws it in dana's row: the middle square of the picture,
    // round, where the initials were; the square's corner stays the list's
    ASSERT_EQ(e()->screen, QV_SCR_ROSTER);
    al_set_target_bitmap(target.get());
    render_current(e(), "");
    app_kit_use(e());
    float rx, ry, rw, rh;
    ASSERT_TRUE(ui_find_mark("dana", &rx, &ry, &rw, &rh));
    const float side = rh - 12, ax = rx + 8, ay = ry + 6;
    auto at = [&](float px, float py) { return qvgui::rgba(al_get_pixel(target.get(), static_cast<int>(px), static_cast<int>(py))); };
    auto orange = [](qvgui::Rgba c) { return c.r > 200 && c.g > 120 && c.g < 200 && c.b < 80; };
    auto purple = [](qvgui::Rgba c) { return c.r > 100 && c.r < 160 && c.g < 40 && c.b > 100 && c.b < 160; };
    EXPECT_TRUE(orange(at(ax + side / 2, ay + side / 2))) << at(ax + side / 2, ay + side / 2);
    EXPECT_TRUE(purple(at(ax + 3, ay + side / 2))) << at(ax + 3, ay + side / 2);
    EXPECT_FALSE(purple(at(ax + 1, ay + 1)) || orange(at(ax + 1, ay + 1))) << "the picture is not round: " << at(ax + 1, ay + 1);
    ASSERT_TRUE(qvgui::save_png(target.get(), "roster-avatar.png"));
    EXPECT_TRUE(qvgui::matches_golden("roster-avatar.png", 300));
    // and her chat with dana shows it in the header, before the title
    quorvane_app_open_conv(e(), conv, "dana");
    ASSERT_TRUE(until([&] { return e()->screen == QV_SCR_CHAT; }));
    render_current(e(), "");
    const float s = e()->scale, L = static_cast<float>(al_get_font_line_height(e()->font)), hs = 4 * s + L;
    float tx, ty, tw, th;
    ASSERT_TRUE(ui_find_mark("dana", &tx, &ty, &tw, &th));
    EXPECT_TRUE(orange(at(tx - 6 * s - hs / 2, 54 * s + hs / 2))) << at(tx - 6 * s - hs / 2, 54 * s + hs / 2);

    // a group photo's answer is the label of that conversation's button
    // alone: not the settings' avatar button, not another conversation's
    ASSERT_STREQ(d()->avatar_result, "Avatar updated");
    EXPECT_STREQ(quorvane_app_group_photo_label(d()), "Set group photo…");
    set_group_avatar_cb(d(), text.c_str());
    EXPECT_STREQ(quorvane_app_group_photo_label(d()), "Could not read that image");
    EXPECT_TRUE(d()->avatar_group) << "the settings' button would show the group's answer";
    uint8_t open_conv[16];
    std::memcpy(open_conv, d()->conv_id, 16);
    d()->conv_id[0] ^= 1;
    EXPECT_STREQ(quorvane_app_group_photo_label(d()), "Set group photo…");
    std::memcpy(d()->conv_id, open_conv, 16);
    set_avatar_cb(d(), text.c_str());  // the own avatar's answer replaces it
    EXPECT_STREQ(d()->avatar_result, "Could not read that image");
    EXPECT_STREQ(quorvane_app_group_photo_label(d()), "Set group photo…");
}

}  // namespace

namespace {

struct MediaStickers : MediaPair {
    MediaStickers() { stickers = true; }
};

// A sticker of the installed pack is drawn as the sticker, four lines high,
// without a bubble; a code the pack does not know is a text bubble with
// that code.
TEST_F(MediaStickers, AnInstalledStickerIsDrawnAndAnUnknownOneIsItsCode) {
    const std::string text = qvtest::read_file(std::string(QV_PACK_DIR) + "/stickers/pack");
    const auto version = static_cast<uint32_t>(std::stoul(text.substr(text.find("\nversion ") + 9)));
    ASSERT_TRUE(until([&] { return ui_emoji_version(e()->sticker_r) == version; })) << ui_emoji_version(e()->sticker_r);
    ASSERT_EQ(quorvane_worker_send_sticker(d()->worker, d()->conv_id, "grin", version), 0);
    ASSERT_EQ(quorvane_worker_send_sticker(d()->worker, d()->conv_id, "no_such_sticker", version), 0);
    ASSERT_TRUE(until([&] {
        quorvane_ms_msgrec m{};
        return quorvane_worker_find_dm(e()->worker, d()->self_id, conv) == 1 && newest_of_type(e()->worker, conv, QV_MSG_STICKER, &m, 1);
    }));
    quorvane_app_open_conv(e(), conv, "dana");
    quorvane_ms_msgrec known{}, unknown{};
    ASSERT_TRUE(newest_of_type(e()->worker, conv, QV_MSG_STICKER, &unknown, 0));
    ASSERT_TRUE(newest_of_type(e()->worker, conv, QV_MSG_STICKER, &known, 1));
    EXPECT_EQ(std::string(known.text, known.text_len), "grin");
    EXPECT_EQ(chat_media_kind_of(e(), &known), CHAT_MEDIA_STICKER);
    EXPECT_EQ(chat_media_kind_of(e(), &unknown), CHAT_MEDIA_NONE);
    const float L = static_cast<float>(al_get_font_line_height(e()->font));
    EXPECT_FLOAT_EQ(bubble_height_from(e(), &known, 0, 0, L), 5 * L) << "four lines and the time";
    ASSERT_TRUE(until([&] {
        float x, y, w, h;
        app_kit_use(e());
        return e()->screen == QV_SCR_CHAT && ui_find_mark("grin", &x, &y, &w, &h);
    }));
    // (the program's own window with a sticker is the golden of test_chat_sticker_x11)
}

}  // namespace

namespace {

// A picture fetched once is served again from the blob cache and ends on the
// worker's side at once: a file attached before the pump took it is refused
// (it would take the slot and throw the picture away), and the picture
// still arrives whole.
TEST_F(MediaPair, AFileAttachedWhileACachedPictureWaitsForThePumpIsRefused) {
    const std::string pic = dana.dir.file("wide.png"), other = erin.dir.file("other.bin");
    ASSERT_EQ(qvtest::run_command("convert -size 1000x500 gradient:red-blue png:'" + pic + "'"), 0);
    qvtest::write_file(other, "some bytes");
    send(pic);
    erin_opens(1);
    quorvane_file_meta f{};
    app_media_id id{};
    file_at(0, &f, &id);
    ASSERT_TRUE(until([&] { return quorvane_app_cached_image(e(), &id, 0) && !e()->media.transfer_active; })) << e()->status;
    quorvane_app_view_image(e(), &f, &id, 0);
    ASSERT_TRUE(e()->media.transfer_active) << e()->status;
    // the worker has it (from its cache) before the pump ran
    ASSERT_TRUE(qvtest::wait_until(
        [&] {
            int done = 0;
            return quorvane_worker_xfer_status(e()->worker, nullptr, &done, nullptr) == 0 && done;
        },
        120000));
    attach_send_cb(e(), other.c_str());
    EXPECT_STREQ(e()->status, "A transfer is already in progress.");
    ASSERT_TRUE(until([&] { return !e()->media.transfer_active; }));
    EXPECT_STREQ(e()->status, "");
    ASSERT_NE(quorvane_app_cached_image(e(), &id, 0), nullptr);
    EXPECT_EQ(al_get_bitmap_width(quorvane_app_cached_image(e(), &id, 0)), 1000);
    quorvane_cleanse(&f, sizeof f);
}

}  // namespace

namespace {

// A save asked for while an inline picture loads waits for it and then
// saves; two views asked for meanwhile leave the later one queued.
// A video's poster is a 256-pixel picture its sender made. A peer's poster
// larger than an inline picture may be (8 MiB) is never fetched on its own,
// as such a picture is not: each card drawn fetched it into memory without
// a word, and again 30 s after it did not decode. A poster of a poster's
// size still comes.
TEST_F(MediaPair, APosterLargerThanAnInlinePictureIsNeverFetched) {
    const struct Row {
        const char *name;
        size_t poster;
        bool fetched;
    } rows[] = {{"big.mp4", QV_IMG_INLINE_MAX + 1, false}, {"small.mp4", 4096, true}};
    for (const Row &r : rows) {
        const std::vector<uint8_t> clip(1000, 1), poster(r.poster, 2);
        ASSERT_EQ(quorvane_worker_send_file_poster(d()->worker, d()->conv_id, clip.data(), clip.size(), "video/mp4", r.name, poster.data(),
                                                   poster.size(), 256, 144),
                  0);
        ASSERT_TRUE(dana_sent());
    }
    ASSERT_TRUE(until([&] {
        quorvane_ms_msgrec m{};
        return quorvane_worker_find_dm(e()->worker, d()->self_id, conv) == 1 && newest_of_type(e()->worker, conv, 4, &m, 1);
    }));
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &r = rows[i];
        SCOPED_TRACE(r.name);
        quorvane_file_meta f{};
        app_media_id id{};
        file_at(static_cast<int>(std::size(rows) - 1 - i), &f, &id);
        ASSERT_STREQ(f.name, r.name);
        ASSERT_EQ(f.has_thumb, 1);
        ASSERT_EQ(f.thumb.size, r.poster);
        quorvane_app_view_poster(e(), &f, &id, 0);
        EXPECT_EQ(e()->media.img_pending != 0, r.fetched);
        EXPECT_EQ(e()->media.transfer_active != 0, r.fetched);
        ASSERT_TRUE(until([&] { return !e()->media.transfer_active; }));
        quorvane_cleanse(&f, sizeof f);
    }
}

// An avatar is a 256-pixel picture too: a peer's that claims more than an
// inline picture may be is not fetched whenever the list or the chat draws
// its row; the conversation counts as one without a picture.
TEST_F(MediaPair, AnAvatarLargerThanAnInlinePictureIsNeverFetched) {
    const std::vector<uint8_t> big(QV_IMG_INLINE_MAX + 1, 3);
    ASSERT_EQ(quorvane_worker_set_avatar(d()->worker, big.data(), big.size(), "image/png"), 0);
    ASSERT_TRUE(dana_sent());
    ASSERT_TRUE(until([&] {
        quorvane_file_meta f{};
        const bool there = quorvane_worker_find_dm(e()->worker, d()->self_id, conv) == 1 &&
                           quorvane_worker_conv_peer_avatar(e()->worker, conv, &f) == 1 && f.blob.size == big.size();
        quorvane_cleanse(&f, sizeof f);
        return there;
    }));
    EXPECT_EQ(quorvane_app_peer_avatar(e(), conv), nullptr);
    EXPECT_FALSE(e()->media.av_pending);
    EXPECT_FALSE(e()->media.transfer_active);
}

TEST_F(MediaPair, ASaveOrAViewDuringAnInlineFetchWaitsForIt) {
    const std::string pic = dana.dir.file("wide.png");
    ASSERT_EQ(qvtest::run_command("convert -size 1000x500 gradient:red-blue png:'" + pic + "'"), 0);
    send(pic);
    ASSERT_TRUE(until([&] { return quorvane_worker_find_dm(e()->worker, d()->self_id, conv) == 1 && quorvane_worker_msg_count(e()->worker, conv) > 0; }));
    quorvane_file_meta f{};
    app_media_id id{}, other = app_media_msg_id(d()->self_id, 999999);
    file_at(0, &f, &id);
    quorvane_app_auto_image(e(), &f, &id, 0);
    ASSERT_TRUE(e()->media.img_pending);
    quorvane_app_view_image(e(), &f, &other, 0);
    quorvane_app_view_image(e(), &f, &id, 0);
    EXPECT_EQ(e()->media.queued, QV_MACT_VIEW);
    EXPECT_EQ(std::memcmp(e()->media.queued_msg.b, id.b, 16), 0) << "the earlier view stayed queued";
    ASSERT_TRUE(until([&] { return !e()->media.transfer_active; })) << e()->status;
    EXPECT_EQ(quorvane_app_cached_is_poster(e(), &id, 0), 0) << "the queued view did not load the full picture";

    // a save behind the next inline fetch (another key of the same message)
    quorvane_app_auto_image(e(), &f, &id, 7);
    ASSERT_TRUE(e()->media.img_pending);
    quorvane_app_download_file(e(), &f);
    EXPECT_STREQ(e()->status, "Downloading…");
    EXPECT_EQ(e()->media.queued, QV_MACT_DOWNLOAD);
    ASSERT_TRUE(until([&] { return !e()->media.transfer_active && !e()->media.queued; })) << e()->status;
    EXPECT_EQ(std::string(e()->status), "Saved to " + downloads() + "/wide.png");
    EXPECT_EQ(qvtest::read_file(downloads() + "/wide.png"), qvtest::read_file(pic));
    quorvane_cleanse(&f, sizeof f);
}

}  // namespace
