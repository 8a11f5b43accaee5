// The native dialog add-on brings GTK and the audio add-on the sound server's
// client and codecs: linked to the program, their sixty-odd libraries were
// loaded and relocated at start-up, about 8 MB resident, for a program that
// may never open a file dialog or play a sound. They are opened here by the
// file name the linker would have used, the first time one is needed, and
// never closed: Allegro keeps their exit functions.
#include "app_addons.h"

#include "n_log.h"

#include <dlfcn.h>

namespace {

#define QV_STR2(x) #x
#define QV_STR(x) QV_STR2(x)
// Allegro's libraries carry the major and minor version in their names.
#define QV_ADDON_SO(name) "liballegro_" name ".so." QV_STR(ALLEGRO_VERSION) "." QV_STR(ALLEGRO_SUB_VERSION)

void *open_addon(const char *file) {
    void *h = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!h) n_log(LOG_WARNING, "quorvane: %s", dlerror());
    return h;
}

template <class F> bool take(void *h, const char *name, F *out) {
    *out = reinterpret_cast<F>(dlsym(h, name));
    if (!*out) n_log(LOG_WARNING, "quorvane: the add-on lacks %s", name);
    return *out != nullptr;
}

}  // namespace

const app_dialog_api *app_dialog_addon() {
    static const app_dialog_api *api = [] () -> const app_dialog_api * {
        static app_dialog_api a{};
        void *h = open_addon(QV_ADDON_SO("dialog"));
        if (!h) return nullptr;
        // every symbol is looked up, so the log names each one missing
        bool ok = take(h, "al_is_native_dialog_addon_initialized", &a.is_initialized);
        ok = take(h, "al_init_native_dialog_addon", &a.init) && ok;
        ok = take(h, "al_create_native_file_dialog", &a.create) && ok;
        ok = take(h, "al_show_native_file_dialog", &a.show) && ok;
        ok = take(h, "al_get_native_file_dialog_count", &a.count) && ok;
        ok = take(h, "al_get_native_file_dialog_path", &a.path) && ok;
        ok = take(h, "al_destroy_native_file_dialog", &a.destroy) && ok;
        return ok ? &a : nullptr;
    }();
    return api;
}

const app_audio_api *app_audio_addon() {
    static const app_audio_api *api = [] () -> const app_audio_api * {
        static app_audio_api a{};
        void *h = open_addon(QV_ADDON_SO("audio"));
        if (!h) return nullptr;
        bool ok = take(h, "al_install_audio", &a.install);
        ok = take(h, "al_reserve_samples", &a.reserve_samples) && ok;
        ok = take(h, "al_is_audio_installed", &a.is_installed) && ok;
        ok = take(h, "al_create_audio_recorder", &a.create_recorder) && ok;
        ok = take(h, "al_start_audio_recorder", &a.start_recorder) && ok;
        ok = take(h, "al_stop_audio_recorder", &a.stop_recorder) && ok;
        ok = take(h, "al_destroy_audio_recorder", &a.destroy_recorder) && ok;
        ok = take(h, "al_get_audio_recorder_event_source", &a.recorder_source) && ok;
        ok = take(h, "al_get_audio_recorder_event", &a.recorder_event) && ok;
        ok = take(h, "al_create_sample", &a.create_sample) && ok;
        ok = take(h, "al_destroy_sample", &a.destroy_sample) && ok;
        ok = take(h, "al_play_sample", &a.play_sample) && ok;
        ok = take(h, "al_stop_sample", &a.stop_sample) && ok;
        return ok ? &a : nullptr;
    }();
    return api;
}
