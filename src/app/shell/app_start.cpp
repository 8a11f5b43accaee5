// Program entry, start-up, fonts and shutdown.
#include "app.h"
#include "app_addons.h"
#include "screen_roster.h"

#include "client_msgact.h"
#include "n_gui_gif.h"
#include "n_gui_text.h"
#include "n_log.h"
#include "quorvane_crypto.h"
#include "quorvane_text.h"
#include "ui_palette.h"
#include "worker.h"

#include <allegro5/allegro_opengl.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <unistd.h>

constexpr size_t FONT_PATH_MAX = 1279;
constexpr int AUDIO_SAMPLES = 4;
constexpr const char *SAMPLE_USER = "sample.user";  // the username a screenshot shows when none was given

/* ---- fonts ---- */

static ALLEGRO_FONT *try_font(const char *path, int px) {
    if (std::strlen(path) > FONT_PATH_MAX || access(path, R_OK) != 0) return nullptr;
    return al_load_ttf_font(path, px, 0);
}

ALLEGRO_FONT *load_font_file(const char *name, int px) {
    if (!name || !*name || px <= 0) return nullptr;
    char path[FONT_PATH_MAX + 2];
    auto attempt = [&](const char *fmt, const char *a, const char *b) -> ALLEGRO_FONT * {
        int n = b ? std::snprintf(path, sizeof path, fmt, a, b) : std::snprintf(path, sizeof path, fmt, a);
        if (n < 0 || static_cast<size_t>(n) > FONT_PATH_MAX) return nullptr;
        return try_font(path, px);
    };
    ALLEGRO_FONT *f = attempt("DATA/fonts/%s", name, nullptr);
    if (f) return f;
    char exe[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len > 0) {
        exe[len] = '\0';
        if (char *slash = std::strrchr(exe, '/')) *slash = '\0';
        if ((f = attempt("%s/../share/quorvane/fonts/%s", exe, name))) return f;
        if ((f = attempt("%s/../share/quorvane/%s", exe, name))) return f;
    }
    for (const char *dir : {"/usr/share/fonts/truetype/dejavu/", "/usr/share/fonts/TTF/", "/usr/share/fonts/dejavu/"})
        if ((f = attempt("%s%s", dir, name))) return f;
    return nullptr;
}

static void font_free(ALLEGRO_FONT **f) {
    if (*f) al_destroy_font(*f);
    *f = nullptr;
}

// Every font the record keeps, the main one first: a reload hands whoever
// held one of them the new font at the same place.
constexpr ALLEGRO_FONT *quorvane_app::*k_fonts[] = {
        &quorvane_app::font,    &quorvane_app::font_bold, &quorvane_app::font_italic, &quorvane_app::font_bold_italic,
        &quorvane_app::font_h1, &quorvane_app::font_h2,   &quorvane_app::font_h3,     &quorvane_app::font_mono};
constexpr size_t FONTS = std::size(k_fonts);

static void md_fonts_free(quorvane_app *app) {
    for (size_t i = 1; i < FONTS; i++) font_free(&(app->*k_fonts[i]));
}

// A face that draws a few words at a time (a bold word, a code span, a
// heading) caches its glyphs in pages of about six glyphs square: Allegro's
// own pages are at least 256 x 256, 256 KB of texture a face from its first
// glyph drawn, which the main face, drawing nearly every glyph a screen
// shows, fills and keeps. A face that draws more takes another page. The
// page sizes are read from the system configuration as a face is made, so
// they are set for this load only.
static ALLEGRO_FONT *load_word_font(const char *name, int px) {
    ALLEGRO_CONFIG *cfg = al_get_system_config();
    if (!cfg) return load_font_file(name, px);
    int edge = 64;
    while (edge < 6 * px && edge < 4096) edge *= 2;
    char page[16];
    std::snprintf(page, sizeof page, "%d", edge);
    const char *keys[] = {"min_page_size", "max_page_size"};
    std::string was[2];
    bool had[2];
    for (int i = 0; i < 2; i++) {
        const char *v = al_get_config_value(cfg, "ttf", keys[i]);
        had[i] = v != nullptr;
        if (v) was[i] = v;
        al_set_config_value(cfg, "ttf", keys[i], page);
    }
    ALLEGRO_FONT *f = load_font_file(name, px);
    for (int i = 0; i < 2; i++) {
        if (had[i]) al_set_config_value(cfg, "ttf", keys[i], was[i].c_str());
        else (void)al_remove_config_key(cfg, "ttf", keys[i]);
    }
    return f;
}

// The fonts besides the main one at the current scale, into empty places.
static void md_fonts_load(quorvane_app *app) {
    int px = quorvane_font_px(app->scale);
    app->font_bold = load_word_font("DejaVuSans-Bold.ttf", px);
    app->font_italic = load_word_font("DejaVuSans-Oblique.ttf", px);
    app->font_bold_italic = load_word_font("DejaVuSans-BoldOblique.ttf", px);
    app->font_mono = load_word_font("DejaVuSansMono.ttf", px);
    app->font_h1 = load_word_font("DejaVuSans-Bold.ttf", static_cast<int>(px * 1.3f));
    app->font_h2 = load_word_font("DejaVuSans-Bold.ttf", static_cast<int>(px * 1.2f));
    app->font_h3 = load_word_font("DejaVuSans-Bold.ttf", static_cast<int>(px * 1.1f));
}

void load_md_fonts(quorvane_app *app) {
    if (!app) return;
    md_fonts_free(app);
    // a measured width of a freed font must not be found for a new one at its address
    n_gui_text_cache_clear();
    md_fonts_load(app);
}

// The main font at the current scale: the TrueType file, else the built-in
// font. Null only when neither can be made.
static ALLEGRO_FONT *main_font_for(quorvane_app *app, int32_t *builtin) {
    ALLEGRO_FONT *f = load_font_file("DejaVuSans.ttf", quorvane_font_px(app->scale));
    *builtin = 0;
    if (!f) {
        f = al_create_builtin_font();
        *builtin = f != nullptr;
    }
    return f;
}

void app_fonts_reload(quorvane_app *app) {
    if (!app) return;
    // the new fonts are all made before an old one goes: a new one is never
    // made at the address of an old one that something still names
    ALLEGRO_FONT *was[FONTS], *now[FONTS];
    for (size_t i = 0; i < FONTS; i++) was[i] = app->*k_fonts[i];
    for (size_t i = 1; i < FONTS; i++) app->*k_fonts[i] = nullptr;
    int32_t builtin = 0;
    if (ALLEGRO_FONT *f = main_font_for(app, &builtin)) {
        app->font = f;
        app->font_builtin = builtin;
    }  // else the old main font stays
    md_fonts_load(app);
    for (size_t i = 0; i < FONTS; i++) now[i] = app->*k_fonts[i];
    // Whoever was handed a font (a form's bold title, any widget of any
    // window) holds its new one; a holder left with a freed font ended the
    // program in the next frame that drew it.
    if (app->gui) {
        if (app->font != was[0]) n_gui_set_default_font(app->gui, app->font);
        (void)n_gui_replace_fonts(app->gui, was, now, FONTS);
    }
    // the composer keeps the font of its last draw for the keys and the
    // pointer, which may come before the chat is drawn again
    ui_composer &c = app->chat.composer;
    for (size_t i = 0; i < FONTS && c.font; i++)
        if (c.font == was[i]) {
            c.font = now[i];
            break;
        }
    n_gui_text_cache_clear();
    for (size_t i = 0; i < FONTS; i++)
        if (was[i] != now[i]) font_free(&was[i]);
}

/* ---- the record ---- */

// Zeroes what is not zero already, a page at a time. The record is over
// half a megabyte, most of it tables a session may never fill (64 drafts of
// 4 KB, the channel directory, the search's rows): written whole, a record
// fresh from calloc had every page resident; read, a page that is still
// zero stays unbacked until something is written there.
static void zero_unless_zero(void *p, size_t n) {
    constexpr size_t PAGE = 4096;
    auto *b = static_cast<unsigned char *>(p);
    for (size_t at = 0; at < n; at += PAGE) {
        const size_t len = n - at < PAGE ? n - at : PAGE;
        if (b[at] != 0 || std::memcmp(b + at, b + at + 1, len - 1) != 0) std::memset(b + at, 0, len);
    }
}

void quorvane_app_defaults(quorvane_app *app) {
    if (!app) return;
    zero_unless_zero(app, sizeof *app);
    app->running = 1;
    app->presence_public = 1;
    app->notif_hide = 1;
    app->link_previews = 1;
    app->roster.cur_instance = -1;
    app->script.inst = -1;
    app->theme_override = -1;
    app->last_screen = app->entered_screen = -1;
    app->worker_code = -1;
    app->back_key_time = -1.0;
    app->last_click_time = -1.0;
    app->scale = 1.0f;
    gui_ids_reset(app);
    ui_textfield_init(&app->login.f_server, 0);
    ui_textfield_init(&app->login.f_user, 0);
    ui_textfield_init(&app->login.f_pass, 1);
    ui_composer_init(&app->chat.composer);
    std::snprintf(app->quick_react, sizeof app->quick_react, "%s", quorvane_quick_react_next(nullptr));
}

static void fill_field(ui_textfield *f, const char *text) {
    if (!text) return;
    // a text past what the field holds is refused whole rather than cut
    if (!ui_textfield_set_utf8(f, text)) ui_textfield_clear(f);
}

// A blinking caret needs only its own box shown: the GLX copy of a box of
// the back buffer does that and, unlike a flip, keeps the back buffer whole
// for the next blink. Without it every blink is a whole frame.
static void find_present(quorvane_app *app) {
    app->present = {};
    if (!(al_get_display_flags(app->display) & ALLEGRO_OPENGL) || !al_have_opengl_extension("GLX_MESA_copy_sub_buffer"))
        return;
    app_present p{};
    p.current_display = reinterpret_cast<void *(*)()>(al_get_opengl_proc_address("glXGetCurrentDisplay"));
    p.current_drawable = reinterpret_cast<unsigned long (*)()>(al_get_opengl_proc_address("glXGetCurrentDrawable"));
    p.copy_sub_buffer = reinterpret_cast<void (*)(void *, unsigned long, int, int, int, int)>(
        al_get_opengl_proc_address("glXCopySubBufferMESA"));
    if (p.current_display && p.current_drawable && p.copy_sub_buffer) app->present = p;
}

static int fail(quorvane_app *app) {
    n_log(LOG_ERR, "quorvane: initialisation failed");
    app_shutdown(app);
    return -1;
}

// Without an X display the window cannot exist: say so and how to go on, on
// the terminal, rather than only that the start failed.
static int fail_window(quorvane_app *app) {
    const char *d = getenv("DISPLAY");
    if (!d || !*d)
        fprintf(stderr, "quorvane: no X display (DISPLAY is not set): run it inside one, or use "
                        "scripts/run.sh --virtual-display on a machine without a display\n");
    return fail(app);
}

int quorvane_app_init(quorvane_app *app, const quorvane_options *o) {
    if (!app || !o) return -1;
    quorvane_app_defaults(app);
    app->script.inst = o->inst;
    app->theme_override = o->theme;
    // the kit's theme, corner radius, list band and text batch are this record's
    app->kit = ui_kit_new();
    if (!app->kit) return fail(app);
    ui_kit_use(app->kit);
    // The headers' version: the installed library refuses a newer literal one.
    if (!al_install_system(ALLEGRO_VERSION_INT, atexit)) return fail_window(app);
    if (!al_install_keyboard() || !al_install_mouse()) return fail_window(app);
    if (al_install_touch_input()) {
        app->touch_installed = 1;
        al_set_mouse_emulation_mode(ALLEGRO_MOUSE_EMULATION_TRANSPARENT);
    }
    // the native dialog add-on brings GTK and audio the sound stack: each is
    // opened and started at its first use (app_addons.cpp, app_audio_ready)
    if (!al_init_font_addon() || !al_init_ttf_addon() || !n_gui_init_image_addon() || !al_init_primitives_addon())
        return fail(app);
    // Without expose events a part of the window uncovered by another stays
    // black or stale until something else asks for a frame.
    al_set_new_display_flags(ALLEGRO_WINDOWED | ALLEGRO_RESIZABLE | ALLEGRO_GENERATE_EXPOSE_EVENTS);
    al_set_new_display_option(ALLEGRO_VSYNC, 2, ALLEGRO_SUGGEST);  // 2: vertical sync off
    // The window shows as it is made, while the fonts still load: its events
    // go to the queue from then on, or a close asked for meanwhile would be
    // dropped (the library makes no event for a source no queue takes) and
    // the program would run on until a second one.
    app->queue = al_create_event_queue();
    if (!app->queue) return fail(app);
    app->display = al_create_display(o->win_w, o->win_h);
    if (!app->display) return fail_window(app);
    al_register_event_source(app->queue, al_get_display_event_source(app->display));
    al_set_window_title(app->display, "Quorvane");
    find_present(app);
    app->disp_w = al_get_display_width(app->display);
    app->disp_h = al_get_display_height(app->display);
    app->scale = quorvane_ui_scale_for(static_cast<float>(app->disp_h));
    ui_set_radius_scale(app->scale);
    app->font = main_font_for(app, &app->font_builtin);
    if (!app->font) return fail(app);
    load_md_fonts(app);

    gui_ids_reset(app);
    app->gui = n_gui_new_ctx(app->font);
    if (!app->gui) return fail(app);
    n_gui_set_shape_mode(app->gui, 1);
    gui_scale_style(app);
    n_gui_set_display(app->gui, app->display);
    n_gui_set_display_size(app->gui, static_cast<float>(app->disp_w), static_cast<float>(app->disp_h));

    app->timer = al_create_timer(QV_TICK);
    if (!app->timer) return fail(app);
    al_register_event_source(app->queue, al_get_keyboard_event_source());
    al_register_event_source(app->queue, al_get_mouse_event_source());
    al_register_event_source(app->queue, al_get_timer_event_source(app->timer));
    if (app->touch_installed) {
        al_register_event_source(app->queue, al_get_touch_input_event_source());
        al_register_event_source(app->queue, al_get_touch_input_mouse_emulation_event_source());
    }
    n_gui_set_event_queue(app->gui, app->queue);

    ui_textfield_init(&app->login.f_server, 0);
    ui_textfield_init(&app->login.f_user, 0);
    ui_textfield_init(&app->login.f_pass, 1);
    ui_composer_init(&app->chat.composer);
    // without them emoji show as their shortcodes: not a reason to stop
    if (app_make_renderers(app) != 0) n_log(LOG_WARNING, "quorvane: no memory for the emoji renderers");
    app->login.f_server.focused = 1;
    set_status(app, QV_ST_PROGRESS, "Enter your server and account.");
    if (o->selftest_md) return 0;  // the caller runs the self-test on this record and ends

    quorvane_copy_cstr(app->data_override, sizeof app->data_override, o->data);
    app->login.register_mode = o->register_ ? 1 : 0;
    load_loginprefs(app);
    fill_field(&app->login.f_server, o->host);
    fill_field(&app->login.f_user, o->user);
    fill_field(&app->login.f_pass, o->pass);
    if (o->screenshot && !o->user && !o->autoconnect) fill_field(&app->login.f_user, SAMPLE_USER);
    app_take_script(app, o);
    if (const char *marks = getenv("QV_MARKS_FILE")) quorvane_copy_cstr(app->script.marks_file, sizeof app->script.marks_file, marks);
    login_gui_build(app);

    // the words that act before sign-in; the others wait for it
    const int pre = screen_by_word(o->goto_word);
    if (pre >= 0 && (screen_row(pre).flags & QV_SF_PRE_SIGNIN)) {
        if (const auto go = screen_row(pre).go)
            (void)go(app, o->goto_word);
        else
            app->screen = pre;
        app->script.goto_word[0] = '\0';
        app->script.goto_acted = 1;
    }
    if (o->autoconnect) {
        start_connect(app, o->register_ ? 1 : 0);
    } else if (app->login.auto_signin && app->login.remember_pass && app->screen == QV_SCR_LOGIN && !app->login.signed_out &&
               !o->screenshot && !o->goto_word && app->login.f_server.length && app->login.f_user.length && app->login.f_pass.length) {
        start_connect(app, 0);
    }
    app->redraw = 1;
    return 0;
}

/* ---- audio ---- */

// The audio add-on opens the sound server and its mixer thread (about 1.5 MB
// resident) for a program that may never play a sound: it starts here, at
// the first use. A failed start is not tried again; voice features stay off.
// Audio is the process's, not a record's: uninstalling it destroys every
// recorder and sample made under it (a test runs two records in one
// process), and the sound library cannot be installed a second time in one
// process (its sound-server driver trips an assertion in its own list code).
// So it is installed once and goes only with the graphics library at exit;
// a process whose graphics library was restarted since (a test) has none.
static bool s_audio_started = false;

int app_audio_ready(quorvane_app *app) {
    if (!app) return 0;
    if (!app->audio_installed && !app->audio_tried) {
        app->audio_tried = 1;
        const app_audio_api *audio = app_audio_addon();
        if (audio && audio->is_installed()) {
            app->audio_installed = 1;
        } else if (audio && !s_audio_started) {
            s_audio_started = true;
            if (audio->install()) {
                app->audio_installed = 1;
                if (!audio->reserve_samples(AUDIO_SAMPLES)) n_log(LOG_WARNING, "quorvane: no samples could be reserved");
            }
        }
    }
    return app->audio_installed ? 1 : 0;
}

static void audio_release(quorvane_app *app) { app->audio_installed = app->audio_tried = 0; }

/* ---- session and shutdown ---- */

// The open conversation comes back open, its draft in the composer, unless
// the account is being left (LEAVING: a sign-out), when it comes back only
// as a draft. Every other conversation's draft goes with it.
// SOON: handed to the worker's thread, which writes it shortly after (the
// saves made while the user types); else written before this returns.
static void save_session_with(quorvane_app *app, int leaving, bool soon) {
    if (!app || !app->worker || !app->signed_in) return;
    static const uint8_t none[16] = {};
    const int open = app->conv_open && !leaving;
    auto *drafts = static_cast<quorvane_ms_draft *>(std::calloc(QV_MS_SESSION_DRAFTS, sizeof(quorvane_ms_draft)));
    const size_t n = drafts ? chat_drafts_collect(app, !open, drafts, QV_MS_SESSION_DRAFTS) : 0;
    if (!drafts) n_log(LOG_ERR, "quorvane: no memory to keep the drafts");
    // a message being edited is no draft: back as one, Enter would send its
    // words again as a new message
    const char *text = open && !app->chat.chat_edit_mode ? ui_composer_text(&app->chat.composer) : "";
    auto save = soon ? quorvane_worker_save_session_soon : quorvane_worker_save_session;
    if (save(app->worker, open, open ? app->conv_id : none, open ? static_cast<uint32_t>(app->roster.list_scroll) : 0, text, drafts, n) !=
        0)
        n_log(LOG_ERR, "quorvane: the open conversation and the drafts could not be kept");
    if (drafts) quorvane_cleanse(drafts, QV_MS_SESSION_DRAFTS * sizeof(quorvane_ms_draft));
    std::free(drafts);
}

void save_session_as(quorvane_app *app, int leaving) { save_session_with(app, leaving, false); }
void save_session_soon(quorvane_app *app) { save_session_with(app, 0, true); }

void save_session(quorvane_app *app) { save_session_as(app, 0); }

void app_drop_worker(quorvane_app *app) {
    if (!app) return;
    // what the screens hold of it goes first: a thread may search through it
    for (const quorvane_screen_row &r : screen_rows())
        if (r.drop) r.drop(app);
    if (app->worker) quorvane_worker_stop(app->worker);
    app->worker = nullptr;
    app->signed_in = 0;
    app->worker_code = -1;
}

void app_shutdown(quorvane_app *app) {
    if (!app) return;
    app_drop_worker(app);
    quorvane_netwatch_close(&app->netwatch);
    app_threads_release(app);
    login_wipe_secrets(app);
    for (const quorvane_screen_row &r : screen_rows())
        if (r.shutdown) r.shutdown(app);
    app_media_release(app);
    if (app->gui) n_gui_destroy_ctx(&app->gui);
    gui_ids_reset(app);
    audio_release(app);
    md_fonts_free(app);
    font_free(&app->font);
    n_gui_text_cache_clear();
    app_forget_caret_boxes(app);
    app_free_packs(app);
    if (app->timer) al_destroy_timer(app->timer);
    app->timer = nullptr;
    if (app->queue) al_destroy_event_queue(app->queue);
    app->queue = nullptr;
    if (app->display) al_destroy_display(app->display);
    app->display = nullptr;
    ui_kit_free(&app->kit);
}

/* ---- entry ---- */

void app_run(quorvane_app *app) {
    if (!app) return;
    if (app->timer) al_start_timer(app->timer);
    app_run_loop(app);
    save_session(app);
    app_shutdown(app);
}

int app_end(quorvane_app *app, int rc) {
    if (app) quorvane_cleanse(app, sizeof *app);
    std::free(app);
    // The exit hook the library was installed with shuts it down, and that
    // holds until every dialog the program let go of open has closed: the
    // window would be gone and the process left behind it for as long as the
    // user keeps the dialog. Nothing of ours needs the exit hooks: the
    // session and the worker's stores were written and closed by
    // app_shutdown, the recents with the chat, the log goes to stderr
    // unbuffered; the buffered streams are flushed here. The dialog goes
    // with the process's connection to the X server.
    if (app_threads_dialogs_left_open() > 0) {
        std::fflush(nullptr);
        std::_Exit(rc);
    }
    return rc;
}

int quorvane_main(int argc, char **argv) {
    set_log_level(LOG_INFO);
    std::signal(SIGPIPE, SIG_IGN);
    app_heap_setup();
    quorvane_options opt;
    quorvane_options_parse(argc, argv, &opt);
    auto *app = static_cast<quorvane_app *>(std::calloc(1, sizeof(quorvane_app)));
    if (!app) {
        n_log(LOG_ERR, "quorvane: initialisation failed");
        return 1;
    }
    int rc = 0;
    if (quorvane_app_init(app, &opt) != 0) {
        rc = 1;
    } else if (opt.selftest_md) {
        rc = ui_chat_selftest_md(app) == 0 ? 0 : 1;
        app_shutdown(app);
    } else {
        app_run(app);
        if (app->script.failed) rc = QV_SCRIPT_FAILED;
    }
    return app_end(app, rc);
}
