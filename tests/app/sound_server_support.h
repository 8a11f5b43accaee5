// A sound server for the voice tests: PulseAudio started by the test with a
// null sink and a pipe source fed a 440 Hz tone by sox, and Allegro told to
// ask it alone.
#pragma once

#include "qv_test_support.h"

#include <allegro5/allegro.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qvsound {

// Allegro tries its sound drivers in turn; only the sound server is asked,
// so a machine's own sound card (or its absence) plays no part.
inline void only_pulseaudio() { al_set_config_value(al_get_system_config(), "audio", "driver", "pulseaudio"); }

// PulseAudio in DIR with a null sink and a pipe source read from DIR/tone;
// sox writes a 440 Hz tone, which a thread passes on at the source's own
// rate (16 000 samples a second) for as long as the object lives.
struct SoundServer {
    qvtest::TempDir dir;
    std::unique_ptr<qvtest::ChildProcess> pa;
    std::thread feeder;
    std::atomic<bool> stop{false}, fed{false};  // fed: the feeder has ended
    std::string why;
    std::string socket() const { return dir.file("native"); }

    bool start() {
        const std::string conf = dir.file("pa.conf");
        FILE *f = std::fopen(conf.c_str(), "w");
        if (!f) return why = "no config", false;
        std::fprintf(f,
                     "load-module module-native-protocol-unix auth-anonymous=1 socket=%s\n"
                     "load-module module-null-sink sink_name=silent\n"
                     "load-module module-pipe-source source_name=tone file=%s format=s16le rate=16000 channels=1\n"
                     "set-default-source tone\nset-default-sink silent\n",
                     socket().c_str(), dir.file("tone").c_str());
        std::fclose(f);
        pa = std::make_unique<qvtest::ChildProcess>(
            std::vector<std::string>{"env", "HOME=" + dir.path, "PULSE_RUNTIME_PATH=" + dir.path, "pulseaudio", "-n", "-F", conf,
                                     "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=false"},
            dir.file("pa.log"));
        struct stat st {};
        if (!qvtest::wait_until([&] { return stat(socket().c_str(), &st) == 0 && stat(dir.file("tone").c_str(), &st) == 0; }, qvtest::kWaitMs))
            return why = "the sound server did not come up (see " + dir.file("pa.log") + ")", false;
        setenv("PULSE_SERVER", ("unix:" + socket()).c_str(), 1);
        feeder = std::thread([this] {
            feed();
            fed = true;
        });
        return true;
    }
    // sox's raw output comes through a pipe of ours; sox is stopped by its pid
    void feed() {
        int out[2];
        if (pipe(out) != 0) return;
        const pid_t sox = fork();
        if (sox == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execlp("sox", "sox", "-q", "-n", "-t", "raw", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed", "-", "synth", "3600",
                   "sine", "440", "vol", "0.5", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        const int fd = sox > 0 ? open(dir.file("tone").c_str(), O_WRONLY) : -1;
        char chunk[3200];  // a tenth of a second
        while (fd >= 0 && !stop) {
            size_t got = 0;
            while (got < sizeof chunk) {
                const ssize_t r = read(out[0], chunk + got, sizeof chunk - got);
                if (r <= 0) break;
                got += static_cast<size_t>(r);
            }
            if (got < sizeof chunk || write(fd, chunk, sizeof chunk) != static_cast<ssize_t>(sizeof chunk)) break;
            qvtest::sleep_ms(100);
        }
        if (fd >= 0) close(fd);
        close(out[0]);
        if (sox > 0) {
            kill(sox, SIGKILL);  // the test harness may block SIGTERM in what it starts
            waitpid(sox, nullptr, 0);
        }
    }
    ~SoundServer() {
        stop = true;
        // A sound server that stopped reading the source (nothing records
        // any more) leaves the feeder in a write to the full pipe: the pipe
        // is read here until the feeder has seen the stop.
        const int drain = open(dir.file("tone").c_str(), O_RDONLY | O_NONBLOCK);
        char sink[4096];
        while (drain >= 0 && !fed) {
            while (read(drain, sink, sizeof sink) > 0) {
            }
            qvtest::sleep_ms(10);
        }
        if (drain >= 0) close(drain);
        if (feeder.joinable()) feeder.join();
        if (pa) pa->stop();
        unsetenv("PULSE_SERVER");
    }
};

// The tallest run of pixels near colour C in one column of the box (x0..x1,
// y0..y1) of B: how high a voice card's bars were drawn.
inline int tallest_run(ALLEGRO_BITMAP *b, int x0, int x1, int y0, int y1, const uint8_t *c) {
    int best = 0;
    for (int x = std::max(0, x0); x < std::min(x1, al_get_bitmap_width(b)); x++) {
        int run = 0;
        for (int y = std::max(0, y0); y < std::min(y1, al_get_bitmap_height(b)); y++) {
            unsigned char r, g, bl;
            al_unmap_rgb(al_get_pixel(b, x, y), &r, &g, &bl);
            run = std::abs(r - c[0]) < 8 && std::abs(g - c[1]) < 8 && std::abs(bl - c[2]) < 8 ? run + 1 : 0;
            best = std::max(best, run);
        }
    }
    return best;
}

}  // namespace qvsound
