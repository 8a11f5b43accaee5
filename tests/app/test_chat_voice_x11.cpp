// A voice note recorded and played through the program's own window on a
// private X server with a window manager: dana's program, signed in on the
// server program, presses its record button twice with real X clicks
// (xdotool) while a PulseAudio started here feeds a 440 Hz tone from sox;
// erin, a second signed-in record in this process, receives the note with
// its levels. Dana then clicks her own note's card and it plays through
// (loading, playing, idle) into the sound server's null sink.
#include "chat_pair_x11_support.h"
#include "sound_server_support.h"

#include "quorvane_msg.h"
#include "ui_chat_voice.h"
#include "worker.h"

#include <string>
#include <vector>

namespace {

using namespace chatseed;

auto *xs = qvgui::use_x_server(true);

struct VoiceOnX : ChatPairOnX {
    qvsound::SoundServer sound;  // outlives the records: stopping a recorder waits for its next fragment

    void SetUp() override {
        ASSERT_TRUE(sound.start()) << sound.why;
        ChatPairOnX::SetUp();
        if (HasFatalFailure()) return;
        qvsound::only_pulseaudio();
        ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
    }
    // Clicks what dana's last frame drew as LABEL.
    void click(const char *label) {
        ASSERT_TRUE(pump_until([&] { return !d()->redraw; }));
        int x = 0, y = 0;
        ASSERT_TRUE(qvapp::mark_centre(d(), label, &x, &y)) << label;
        ASSERT_EQ(xdo(at(static_cast<float>(x), static_cast<float>(y)) + " click 1"), 0);
    }
    std::vector<quorvane_ms_msgrec> notes(quorvane_app *r) {
        std::vector<quorvane_ms_msgrec> out;
        const size_t n = quorvane_worker_msg_count(r->worker, conv);
        for (size_t i = 0; i < n; i++) {
            quorvane_ms_msgrec m{};
            if (quorvane_worker_msg_at(r->worker, conv, i, &m) == 0 && m.type == QV_MSG_VOICE) out.push_back(m);
        }
        return out;
    }
};

TEST_F(VoiceOnX, ClickedTwiceTheRecordButtonSendsANoteThatArrivesAndPlays) {
    open_dm();
    click("Record");
    ASSERT_TRUE(pump_until([&] { return d()->voice.recording == 1; })) << d()->status;
    ASSERT_TRUE(pump_until([&] { return d()->voice.count >= 32000; })) << d()->voice.count;  // two seconds of the tone
    click("Record");
    ASSERT_TRUE(pump_until([&] { return d()->voice.recording == 0; }));
    ASSERT_TRUE(pump_until([&] { return notes(e()).size() == 1; })) << d()->status;
    quorvane_voice_meta v{};
    const quorvane_ms_msgrec m = notes(e())[0];
    ASSERT_EQ(quorvane_msg_voice_decode(reinterpret_cast<const uint8_t *>(m.text), m.text_len, &v), 0);
    EXPECT_GE(v.duration_ms, 2000u);
    ASSERT_GT(v.peak_count, 0);
    int loud = 0;
    for (int i = 0; i < v.peak_count; i++) loud += v.peaks[i] > 32;
    EXPECT_GT(loud, v.peak_count / 2);

    // dana's own card, clicked: loading, playing, then idle again
    ASSERT_TRUE(pump_until([&] { return notes(d()).size() == 1; }));
    d()->redraw = 1;
    click("Voice note");
    std::vector<int> seen{QV_VOICE_IDLE};
    ASSERT_TRUE(pump_until([&] {
        const int st = quorvane_app_voice_state(d(), m.author, m.msg_id, nullptr, nullptr);
        if (st != seen.back()) seen.push_back(st);
        return seen.size() >= 3 && st == QV_VOICE_IDLE && !d()->voice.current;
    })) << d()->status;
    EXPECT_EQ(seen, (std::vector<int>{QV_VOICE_IDLE, QV_VOICE_LOADING, QV_VOICE_PLAYING, QV_VOICE_IDLE})) << d()->status;
    shot("voice_x11.png");
}

}  // namespace
