// Voice notes between two people, each an application record drawing into
// memory, through the real worker and the project's own server on loopback
// and a real sound server: a PulseAudio started once for the suite with a null sink
// and a pipe source that sox feeds a 440 Hz tone. The recorder's fragments
// reach the sender through its own event queue, as in the program. A case
// without a sound server shows the refusal and goes on.
#include "chat_seed_support.h"
#include "sound_server_support.h"

#include "quorvane_msg.h"
#include "ui_chat_voice.h"
#include "ui_palette.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using chatseed::Person;
using qvsound::SoundServer;
using qvsound::only_pulseaudio;

struct Voice : ::testing::Test {
    // One graphics library and one sound server for the whole suite: the
    // program installs audio once a process, as the sound library can be
    // installed only once. The sound server outlives the records: stopping a
    // recorder waits for its next fragment.
    static inline qvgui::AllegroScope *al = nullptr;
    static inline SoundServer *sound = nullptr;
    static inline bool sound_up = false;
    static void SetUpTestSuite() {
        al = new qvgui::AllegroScope;
        if (al->ok) only_pulseaudio();
        sound = new SoundServer;
        sound_up = al->ok && sound->start();
    }
    static void TearDownTestSuite() {
        delete sound;
        delete al;
    }
    qvgui::BitmapPtr target;
    std::unique_ptr<qvtest::ServerProc> server = std::make_unique<qvtest::ServerProc>(qvtest::Knobs{}, true);
    Person dana, erin;

    void SetUp() override {
        ASSERT_TRUE(al->ok);
        target = qvgui::memory_bitmap(860, 620);
        al_set_target_bitmap(target.get());
    }
    quorvane_app *d() { return dana.a(); }
    quorvane_app *e() { return erin.a(); }
    void frame(quorvane_app *r) { app_draw_frame(r, al_get_time()); }
    // Ticks both and hands dana's queued events (the recorder's fragments) to her loop.
    template <class F> bool until(F pred) {
        return qvapp::tick_all_until({d(), e()}, [&] {
            ALLEGRO_EVENT ev;
            while (d()->queue && al_get_next_event(d()->queue, &ev)) app_dispatch_event(d(), &ev);
            return pred();
        });
    }
    void sign_in_and_open() {
        std::string why;
        ASSERT_TRUE(chatseed::dana_erin_registered().start_copies(*server, {dana.dir.file("data"), erin.dir.file("data")}, &why))
            << why;
        qvapp::make_headless(d(), dana.dir.file("data"));
        qvapp::make_headless(e(), erin.dir.file("data"));
        d()->queue = al_create_event_queue();  // where the recorder's fragments come, as in the program
        qvapp::fill_login(d(), server->port, "dana");
        qvapp::fill_login(e(), server->port, "erin");
        login_submit(d());
        login_submit(e());
        ASSERT_TRUE(until([&] { return d()->signed_in && e()->signed_in; })) << d()->status << " / " << e()->status;
        ASSERT_EQ(quorvane_app_dm_user(d(), e()->self_id, "erin"), 0) << d()->status;
        ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_CHAT && d()->conv_open; })) << d()->status;
        uint8_t seen[16];
        ASSERT_TRUE(until([&] { return quorvane_worker_find_dm(e()->worker, d()->self_id, seen) == 1; }));
        quorvane_app_open_conv(e(), d()->conv_id, "dana");
    }
    // The voice notes the conversation holds, oldest first, as R's store has them.
    std::vector<quorvane_ms_msgrec> notes(quorvane_app *r) {
        std::vector<quorvane_ms_msgrec> out;
        const size_t n = quorvane_worker_msg_count(r->worker, d()->conv_id);
        for (size_t i = 0; i < n; i++) {
            quorvane_ms_msgrec m{};
            if (quorvane_worker_msg_at(r->worker, d()->conv_id, i, &m) == 0 && m.type == QV_MSG_VOICE) out.push_back(m);
        }
        return out;
    }
    static quorvane_voice_meta meta_of(const quorvane_ms_msgrec &m) {
        quorvane_voice_meta v{};
        EXPECT_EQ(quorvane_msg_voice_decode(reinterpret_cast<const uint8_t *>(m.text), m.text_len, &v), 0);
        return v;
    }
    // Records until at least SAMPLES came from the microphone.
    void record(size_t samples) {
        quorvane_app_record_toggle(d());
        ASSERT_EQ(d()->voice.recording, 1) << d()->status;
        EXPECT_STREQ(d()->status, "Recording… tap again to send.");
        ASSERT_TRUE(until([&] { return d()->voice.count >= samples; })) << d()->voice.count;
    }
    // Half a second's note from dana, once erin's store holds it (found false when it never came).
    quorvane_ms_msgrec half_second_note(bool *found) {
        record(8000);
        quorvane_app_record_toggle(d());
        *found = until([&] { return notes(e()).size() == 1; });
        return *found ? notes(e())[0] : quorvane_ms_msgrec{};
    }
};

TEST_F(Voice, ARecordedNoteArrivesWithItsWaveformAndPlaysThrough) {
    ASSERT_TRUE(sound_up) << sound->why;
    sign_in_and_open();
    record(32000);  // two seconds of the tone
    quorvane_app_record_toggle(d());
    EXPECT_EQ(d()->voice.recording, 0);
    EXPECT_STREQ(d()->status, "") << "sent";
    ASSERT_TRUE(until([&] { return notes(e()).size() == 1; }));
    quorvane_voice_meta v = meta_of(notes(e())[0]);
    EXPECT_GE(v.duration_ms, 2000u);
    ASSERT_GT(v.peak_count, 0);
    int loud = 0;
    for (int i = 0; i < v.peak_count; i++) loud += v.peaks[i] > 32;
    EXPECT_GT(loud, v.peak_count / 2) << "a steady tone gives high peaks throughout";

    // erin's card draws those levels: bars much taller than a silent note's 2 pixels
    frame(e());
    int cx = 0, cy = 0;
    ASSERT_TRUE(qvapp::mark_centre(e(), "Voice note", &cx, &cy));
    const float s = e()->scale, card_h = 20 + std::max(30 * s, static_cast<float>(al_get_font_line_height(e()->font)));
    const int top = static_cast<int>(cy - card_h / 2), left = static_cast<int>(16 * s + 10 + 12 * s + 8 * s);
    EXPECT_GT(qvsound::tallest_run(target.get(), left + 2, left + 60, top, top + static_cast<int>(card_h), ui_col(UI_COL_TEXT)), static_cast<int>(8 * s));
    // kept in the build tree for whoever wants to look at it
    ASSERT_TRUE(al_save_bitmap("chat_voice_erin.png", target.get()));

    // a click plays it: loading while its bytes come, playing, then idle again
    const quorvane_ms_msgrec m = notes(e())[0];
    e()->mouse.x = cx;
    e()->mouse.y = cy;
    e()->mouse.clicked = 1;
    frame(e());
    EXPECT_EQ(quorvane_app_voice_state(e(), m.author, m.msg_id, nullptr, nullptr), QV_VOICE_LOADING) << e()->status;
    EXPECT_STREQ(e()->status, "Loading voice message…");
    std::vector<int> seen{QV_VOICE_LOADING};
    ASSERT_TRUE(until([&] {
        const int st = quorvane_app_voice_state(e(), m.author, m.msg_id, nullptr, nullptr);
        if (st != seen.back()) seen.push_back(st);
        return st == QV_VOICE_IDLE && !e()->voice.current;
    })) << e()->status;
    EXPECT_EQ(seen, (std::vector<int>{QV_VOICE_LOADING, QV_VOICE_PLAYING, QV_VOICE_IDLE})) << e()->status;
}

TEST_F(Voice, CancelSendsNothingAndKeepsTheRecorder) {
    ASSERT_TRUE(sound_up) << sound->why;
    sign_in_and_open();
    record(8000);
    ALLEGRO_AUDIO_RECORDER *recorder = d()->voice.recorder;
    ui_chat_escape(d());
    EXPECT_EQ(d()->voice.recording, 0);
    EXPECT_EQ(d()->voice.count, 0u);
    EXPECT_EQ(d()->screen, QV_SCR_CHAT) << "Escape took the recording only";
    int busy = 1, done = 1;
    ASSERT_EQ(quorvane_worker_xfer_status(d()->worker, &busy, &done, nullptr), 0);
    EXPECT_EQ(busy + done, 0) << "nothing was handed to the worker";
    // the next recording reuses the recorder, and it alone arrives
    record(48000);
    EXPECT_EQ(d()->voice.recorder, recorder);
    quorvane_app_record_toggle(d());
    ASSERT_TRUE(until([&] { return notes(e()).size() >= 1; }));
    ASSERT_EQ(notes(e()).size(), 1u);
    EXPECT_GE(meta_of(notes(e())[0]).duration_ms, 3000u) << "the note is the second recording, not the cancelled one";
}

// By the clock (a recorder that stalls) or by the samples, a recording ends
// at 120 s and what it holds goes.
TEST_F(Voice, ARecordingStopsAndGoesByItselfAt120Seconds) {
    ASSERT_TRUE(sound_up) << sound->why;
    sign_in_and_open();
    {
        qvgui::FakeClock clock(5000);
        record(4000);
        clock.advance(119.9);
        qvapp::tick_all_until({d()}, [] { return true; });
        EXPECT_EQ(d()->voice.recording, 1);
        clock.advance(0.1);
        qvapp::tick_all_until({d()}, [] { return true; });
        EXPECT_EQ(d()->voice.recording, 0);
        EXPECT_STREQ(d()->status, "");
    }
    ASSERT_TRUE(until([&] { return notes(e()).size() == 1; }));
    // fed 121 s of samples at once, it keeps exactly 120 s and sends them
    ASSERT_TRUE(until([&] {
        int busy = 1;
        return quorvane_worker_xfer_status(d()->worker, &busy, nullptr, nullptr) == 0 && !busy;
    }));
    quorvane_app_record_toggle(d());
    ASSERT_EQ(d()->voice.recording, 1) << d()->status;
    std::vector<int16_t> tone(QV_VOICE_FRAGMENT_SAMPLES, 12000);
    size_t fed = 0;
    while (d()->voice.recording && fed < 121 * 16000) {
        quorvane_app_record_feed(d(), tone.data(), tone.size());
        fed += tone.size();
    }
    EXPECT_EQ(d()->voice.recording, 0);
    EXPECT_LT(fed, 121u * 16000) << "it stopped by itself";
    ASSERT_TRUE(until([&] { return notes(e()).size() == 2; }));
    EXPECT_EQ(meta_of(notes(e())[1]).duration_ms, 120000u);
}

// A peer's note whose rate no sound card plays (1 Hz played a second's note
// for hours; billions of Hz went to the mixer as they came) is refused
// before its bytes are fetched; so is one whose claimed size no blob has
// (the worker refused it and the user read "A transfer is already in
// progress." with nothing running); the rates a card takes, and none
// named, are fetched and played.
TEST_F(Voice, ANoteOfAnUnplayableRateOrSizeIsRefusedBeforeItsFetch) {
    ASSERT_TRUE(sound_up) << sound->why;
    sign_in_and_open();
    bool found = false;
    const quorvane_ms_msgrec m = half_second_note(&found);
    ASSERT_TRUE(found);
    const uint64_t sent = meta_of(m).file.blob.size;
    const struct {
        uint32_t rate;
        uint64_t size;
        bool plays;
    } rows[] = {{1, sent, false},          {3999, sent, false},  {48001, sent, false},
                {4000000000u, sent, false}, {0, 0, false},        {0, UINT64_MAX, false},
                {16000, QV_BLOB_MAX + 1, false}, {0, sent, true}, {4000, sent, true},
                {48000, sent, true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.rate) + " Hz, " + std::to_string(r.size) + " bytes");
        quorvane_voice_meta v = meta_of(m);
        v.sample_rate = r.rate;
        v.file.blob.size = r.size;
        set_status(e(), QV_ST_PROGRESS, "");
        quorvane_app_play_voice(e(), &v, m.author, m.msg_id);
        if (!r.plays) {
            EXPECT_STREQ(e()->status, "Could not play the voice message.");
            EXPECT_EQ(quorvane_app_voice_state(e(), m.author, m.msg_id, nullptr, nullptr), QV_VOICE_IDLE);
            EXPECT_EQ(e()->voice.pending, 0) << "its bytes were asked for";
            continue;
        }
        EXPECT_STREQ(e()->status, "Loading voice message…");
        ASSERT_TRUE(until([&] { return quorvane_app_voice_state(e(), m.author, m.msg_id, nullptr, nullptr) == QV_VOICE_PLAYING; }))
            << e()->status;
        quorvane_app_play_voice(e(), &v, m.author, m.msg_id);  // a second press stops it
        EXPECT_EQ(quorvane_app_voice_state(e(), m.author, m.msg_id, nullptr, nullptr), QV_VOICE_IDLE);
    }
}

// The one transfer slot taken by a file going up does not cost the note
// just recorded: it waits for the file and follows it, and a new recording
// is not started over it.
TEST_F(Voice, ANoteStoppedWhileAFileGoesUpFollowsIt) {
    ASSERT_TRUE(sound_up) << sound->why;
    sign_in_and_open();
    const std::string film = dana.dir.file("film.bin");
    qvtest::write_file(film, std::string(24u << 20, 'f'));
    record(32000);
    attach_send_cb(d(), film.c_str());
    ASSERT_STREQ(d()->status, "Sending file…");
    int busy = 0;
    ASSERT_EQ(quorvane_worker_xfer_status(d()->worker, &busy, nullptr, nullptr), 0);
    ASSERT_EQ(busy, 1) << "the file went up before the note stopped: nothing to wait for";
    quorvane_app_record_toggle(d());
    EXPECT_EQ(d()->voice.recording, 0);
    ASSERT_STRNE(d()->status, "Could not send the voice message.");
    quorvane_app_record_toggle(d());
    EXPECT_EQ(d()->voice.recording, 0) << "a new recording would have taken the waiting one's place";
    ASSERT_TRUE(until([&] { return notes(e()).size() == 1; })) << d()->status;
    EXPECT_GE(meta_of(notes(e())[0]).duration_ms, 2000u);
    size_t files = 0;
    for (size_t i = 0; i < quorvane_worker_msg_count(e()->worker, d()->conv_id); i++) {
        quorvane_ms_msgrec m{};
        files += quorvane_worker_msg_at(e()->worker, d()->conv_id, i, &m) == 0 && m.type == QV_MSG_FILE;
    }
    EXPECT_EQ(files, 1u);
}

// A note whose upload the server refuses (here: the account's quota is
// taken) is said to have failed, as a file is, not passed over in silence.
TEST_F(Voice, ANoteTheServerRefusesSaysSo) {
    ASSERT_TRUE(sound_up) << sound->why;
    server->args = {"--blob-quota-mib", "1"};
    sign_in_and_open();
    const std::string fill = dana.dir.file("fill.bin");
    qvtest::write_file(fill, std::string((1u << 20) - (4u << 10), 'q'));
    attach_send_cb(d(), fill.c_str());
    ASSERT_TRUE(until([&] { return !d()->media.transfer_active; })) << d()->status;
    ASSERT_STREQ(d()->status, "Attachment sent.");
    record(32000);
    quorvane_app_record_toggle(d());
    EXPECT_EQ(d()->voice.recording, 0);
    ASSERT_TRUE(until([&] { return !std::strcmp(d()->status, "Could not send the voice message."); })) << d()->status;
    EXPECT_TRUE(notes(e()).empty());
}

// A note's bytes that arrived are the record's until they play: a picture
// asked for before the pump took them (a card drawn in that frame) waits
// instead of taking the slot they are in.
TEST_F(Voice, ANoteThatArrivedIsNotTakenByAPictureAskedForBeforeItPlays) {
    ASSERT_TRUE(sound_up) << sound->why;
    sign_in_and_open();
    bool found = false;
    const quorvane_ms_msgrec m = half_second_note(&found);
    ASSERT_TRUE(found);
    const quorvane_voice_meta v = meta_of(m);
    quorvane_app_play_voice(e(), &v, m.author, m.msg_id);
    ASSERT_STREQ(e()->status, "Loading voice message…");
    ASSERT_TRUE(qvtest::wait_until(
        [&] {
            int done = 0;
            return quorvane_worker_xfer_status(e()->worker, nullptr, &done, nullptr) == 0 && done;
        },
        120000));
    quorvane_file_meta picture = v.file;
    std::snprintf(picture.mime, sizeof picture.mime, "image/png");
    const app_media_id other = app_media_msg_id(m.author, m.msg_id + 1);
    quorvane_app_auto_image(e(), &picture, &other, 1);
    ASSERT_TRUE(until([&] {
        return quorvane_app_voice_state(e(), m.author, m.msg_id, nullptr, nullptr) == QV_VOICE_PLAYING || !e()->voice.current;
    })) << e()->status;
    EXPECT_EQ(quorvane_app_voice_state(e(), m.author, m.msg_id, nullptr, nullptr), QV_VOICE_PLAYING) << e()->status;
}

// No sound server: every voice action says so, and nothing else happens.
TEST(VoiceNone, WithoutASoundServerTheActionsSaySoAndNothingCrashes) {
    qvgui::AllegroScope al;
    ASSERT_TRUE(al.ok);
    only_pulseaudio();
    qvtest::TempDir dir;
    setenv("PULSE_SERVER", ("unix:" + dir.file("nobody")).c_str(), 1);
    qvtest::ServerProc server(qvtest::Knobs{}, true);
    Person dana;
    std::string why;
    ASSERT_TRUE(chatseed::dana_registered().start_copies(server, {dana.dir.file("data")}, &why)) << why;
    qvgui::BitmapPtr target = qvgui::memory_bitmap(860, 620);
    al_set_target_bitmap(target.get());
    quorvane_app *d = dana.a();
    qvapp::make_headless(d, dana.dir.file("data"));
    qvapp::fill_login(d, server.port, "dana");
    login_submit(d);
    ASSERT_TRUE(qvapp::tick_all_until({d}, [&] { return d->signed_in; })) << d->status;
    d->conv_open = 1;  // a conversation of its own: the action needs one open
    d->screen = QV_SCR_CHAT;
    quorvane_app_record_toggle(d);
    EXPECT_STREQ(d->status, "Audio is unavailable on this device.");
    EXPECT_EQ(d->voice.recording, 0);
    EXPECT_EQ(d->voice.recorder, nullptr);
    quorvane_voice_meta v{};
    const uint8_t author[16] = {1};
    set_status(d, QV_ST_PROGRESS, "");
    quorvane_app_play_voice(d, &v, author, 7);
    EXPECT_STREQ(d->status, "Audio is unavailable on this device.");
    EXPECT_EQ(quorvane_app_voice_state(d, author, 7, nullptr, nullptr), QV_VOICE_IDLE);
    app_draw_frame(d, al_get_time());
    unsetenv("PULSE_SERVER");
}

}  // namespace
