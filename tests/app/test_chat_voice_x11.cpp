// A voice note recorded and played through the programs' own windows on a
// private X server with a window manager: dana's program, signed in on the
// server program, presses its record button twice with real X clicks
// (xdotool) while a PulseAudio started here feeds a 440 Hz tone from sox;
// erin's program, a process of its own started by the test, receives the
// note, draws its levels and plays it when clicked. Dana then clicks her own
// note's card and it plays through (loading, playing, idle) into the sound
// server's null sink. One case: a process installs audio once.
#include "chat_pair_x11_support.h"
#include "sound_server_support.h"

#include "quorvane_msg.h"
#include "ui_chat_voice.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <cstdlib>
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

// Dana records; erin's program (her account, her window, her sound through
// the same sound server) shows the note with the tone's levels as tall bars
// and, clicked, plays it through: its log says loading, playing and the
// end, in that order. Dana's own card then plays here.
TEST_F(VoiceOnX, ClickedTwiceTheRecordButtonSendsANoteThatAnotherProgramShowsAndPlays) {
    open_dm();
    // erin's record leaves her account to her program
    app_logout(e());
    qvapp::Person erin_prog("erin");
    // the program asks the sound server alone, as this process does
    qvtest::write_file(erin_prog.dir.file("allegro5.cfg"), "[audio]\ndriver = pulseaudio\n");
    const std::vector<unsigned long> before = qvgui::x_windows_named("Quorvane");
    erin_prog.program = std::make_unique<qvapp::Program>(
        std::vector<std::string>{"--data", s.erin_data, "--host", "127.0.0.1:" + s.port, "--user", "erin", "--pass",
                                 qvapp::kPassword, "--autoconnect", "--theme", "1", "--winsize",
                                 std::to_string(WIN_W) + "x" + std::to_string(WIN_H)},
        erin_prog.dir.file("err.log"), erin_prog.dir.path, std::vector<std::string>{}, nullptr,
        std::vector<std::string>{"QV_MARKS_FILE=" + erin_prog.marks()});
    ASSERT_GT(erin_prog.program->pid, 0);
    int rx = 0, ry = 0;
    ASSERT_TRUE(pump_until([&] {
        for (unsigned long id : qvgui::x_windows_named("Quorvane"))
            if (std::find(before.begin(), before.end(), id) == before.end()) erin_prog.win = id;
        return erin_prog.win != 0 && qvapp::file_mark_centre(erin_prog.marks(), "dana", &rx, &ry);
    }, 120)) << "window " << erin_prog.win << "\nmarks:\n" << qvtest::read_file(erin_prog.marks()) << "\nlog:\n" << erin_prog.log();
    // beside dana's window, so that neither covers the other's picture
    ASSERT_EQ(xdo("windowmove --sync " + std::to_string(win) + " 0 0"), 0);
    ASSERT_EQ(xdo("windowmove --sync " + std::to_string(erin_prog.win) + " " + std::to_string(WIN_W) + " 0"), 0);
    ASSERT_TRUE(pump_until([&] { return qvapp::file_mark_centre(erin_prog.marks(), "dana", &rx, &ry); }));
    // she opens the chat from her list
    ASSERT_EQ(xdo("mousemove --window " + std::to_string(erin_prog.win) + " " + std::to_string(rx) + " " + std::to_string(ry) +
                  " click 1"),
              0);
    ASSERT_TRUE(pump_until([&] { return qvtest::read_file(erin_prog.marks()).find(" Record\n") != std::string::npos; }, 120))
        << qvtest::read_file(erin_prog.marks());

    click("Record");
    ASSERT_TRUE(pump_until([&] { return d()->voice.recording == 1; })) << d()->status;
    ASSERT_TRUE(pump_until([&] { return d()->voice.count >= 32000; })) << d()->voice.count;  // two seconds of the tone
    click("Record");
    ASSERT_TRUE(pump_until([&] { return d()->voice.recording == 0; }));
    // the note as it went: the tone's levels, high throughout
    ASSERT_TRUE(pump_until([&] { return notes(d()).size() == 1; })) << d()->status;
    const quorvane_ms_msgrec m = notes(d())[0];
    quorvane_voice_meta v{};
    ASSERT_EQ(quorvane_msg_voice_decode(reinterpret_cast<const uint8_t *>(m.text), m.text_len, &v), 0);
    EXPECT_GE(v.duration_ms, 2000u);
    ASSERT_GT(v.peak_count, 0);
    int loud = 0;
    for (int i = 0; i < v.peak_count; i++) loud += v.peaks[i] > 32;
    EXPECT_GT(loud, v.peak_count / 2);

    // the card in erin's window: the tone's bars, far taller than a silent note's 2 pixels
    int cx = 0, cy = 0;
    ASSERT_TRUE(pump_until([&] { return qvapp::file_mark_centre(erin_prog.marks(), "Voice note", &cx, &cy); }, 120))
        << erin_prog.log();
    const float sc = quorvane_ui_scale_for(static_cast<float>(WIN_H));
    const int bars = static_cast<int>(16 * sc + 10 + 12 * sc + 8 * sc);  // where the bars start: past the play mark
    qvgui::XPicture pic;
    int tallest = 0;
    const bool drawn = pump_until([&] {
        if (!pic.grab(erin_prog.win)) return false;
        tallest = qvsound::tallest_run(pic.bitmap(), bars + 2, bars + 60, cy - static_cast<int>(30 * sc), cy + static_cast<int>(30 * sc),
                              ui_col(UI_COL_TEXT));
        return tallest > static_cast<int>(8 * sc);
    });
    ASSERT_TRUE(pic.save("voice_x11_erin.png"));
    ASSERT_TRUE(drawn) << "tallest bar " << tallest << " pixels; " << pic.why << "; see voice_x11_erin.png";

    // clicked, it loads, plays and ends, as erin's program tells in its log
    ASSERT_EQ(xdo("mousemove --window " + std::to_string(erin_prog.win) + " " + std::to_string(cx) + " " + std::to_string(cy) +
                  " click 1"),
              0);
    const auto in_order = [&] {
        const std::string log = erin_prog.log();
        const size_t l = log.find("voice: loading a note");
        const size_t p = l == std::string::npos ? l : log.find("voice: playing", l);
        return p != std::string::npos && log.find("voice: played to its end", p) != std::string::npos;
    };
    ASSERT_TRUE(pump_until(in_order, 120)) << erin_prog.log();
    EXPECT_NE(erin_prog.log().find("voice: playing 2."), std::string::npos) << "two seconds and a little: " << erin_prog.log();

    // dana's own card, clicked: loading, playing, then idle again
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

    // closed by its window manager, erin's program ends well
    ASSERT_EQ(qvgui::x_run("wmctrl -i -c " + std::to_string(erin_prog.win)), 0);
    ASSERT_TRUE(erin_prog.program->wait_exit(120000));
    EXPECT_TRUE(WIFEXITED(erin_prog.program->status) && WEXITSTATUS(erin_prog.program->status) == 0) << erin_prog.log();
}

}  // namespace
