// The clipboard service on a private X server against real X programs: text
// set here read by xclip and xsel under every text target, text and large
// data offered by xclip and xsel read here (incrementally above one request),
// typed data of 1,000,000 bytes sent in the counted chunks of the server's
// real chunk size, the limit of four transfers at once, owners that never
// answer or die in the middle of a transfer, an X server that goes away, and
// the serving thread stopped by n_clipboard_destroy.
//
// Where a test must see the protocol itself (each chunk, a refusal) it asks
// as a requestor on an X connection of its own; every owner other than the
// service is a real program.
#include "gui_bench.h"
#include "env_support.h"
#include "n_clipboard.h"
#include "qv_test_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace qvgui;

namespace {

XServer *const x_server = use_x_server(false);

using Bytes = std::vector<unsigned char>;

struct CFree {
    void operator()(void *p) const { free(p); }
};
using CPtr = std::unique_ptr<char, CFree>;

// The files the owners serve from, removed when the binary ends.
struct TmpDir {
    std::string path;
    TmpDir() {
        char t[] = "/tmp/qv-clip-XXXXXX";
        if (mkdtemp(t)) path = t;
    }
    ~TmpDir() {
        if (!path.empty()) qvtest::run_command("rm -rf '" + path + "'");
    }
};

std::string tmp_dir() {
    static TmpDir dir;
    return dir.path;
}

std::string write_tmp(const std::string &name, const void *data, size_t n) {
    const std::string path = tmp_dir() + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return "";
    const bool ok = fwrite(data, 1, n, f) == n;
    return fclose(f) == 0 && ok ? path : "";
}

Bytes read_all(const std::string &path) {
    Bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return b;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// An X client of the test's own: a requestor that sees every step of a
// transfer, and a look at who owns a selection.
struct Peer {
    Display *d = nullptr;
    Window w = 0;
    Peer() {
        d = XOpenDisplay(nullptr);
        if (d) {
            w = window();
            XSync(d, False);
        }
    }
    ~Peer() {
        if (d) XCloseDisplay(d);
    }
    Window window() {
        Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(d, win, PropertyChangeMask);
        return win;
    }
    Atom atom(const char *name) { return XInternAtom(d, name, False); }
    Atom clipboard() { return atom("CLIPBOARD"); }
    Window owner(Atom sel) { return XGetSelectionOwner(d, sel); }

    // Takes events until MATCH holds, for at most 60 s; other events are dropped.
    template <class F> bool wait(F match, XEvent *ev) {
        const auto t0 = std::chrono::steady_clock::now();
        while (seconds_since(t0) < qvtest::kWaitMs / 1000.0) {
            while (XPending(d) > 0) {
                XNextEvent(d, ev);
                if (match(*ev)) return true;
            }
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            poll(&p, 1, 100);
        }
        return false;
    }
    // Drops every event that already arrived.
    void settle() {
        XSync(d, False);
        XEvent ev;
        while (XPending(d) > 0) XNextEvent(d, &ev);
    }
    // Asks for SEL as TARGET into PROP of WIN; the property of the answer
    // (None for a refusal), or 1 when no answer came within 60 s.
    Atom convert(Atom sel, Atom target, Atom prop, Window win) {
        XConvertSelection(d, sel, target, prop, win, CurrentTime);
        XFlush(d);
        XEvent ev;
        if (!wait([&](const XEvent &e) { return e.type == SelectionNotify && e.xselection.requestor == win; }, &ev))
            return 1;
        return ev.xselection.property;
    }
    struct Prop {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        Bytes bytes;
    };
    Prop read(Window win, Atom prop, bool del) {
        Prop p;
        unsigned long after = 0;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(d, win, prop, 0, 0x7fffffff, del ? True : False, AnyPropertyType, &p.type, &p.format,
                               &p.items, &after, &data) == Success &&
            data) {
            const size_t unit = p.format == 32 ? sizeof(long) : p.format == 16 ? sizeof(short) : 1;
            p.bytes.assign(data, data + p.items * unit);
            XFree(data);
        }
        return p;
    }
    // Follows an incremental transfer whose size record is in PROP of W: the
    // size of each chunk, the last one empty; the bytes go to OUT.
    std::vector<size_t> follow_incr(Window win, Atom prop, Bytes *out) {
        std::vector<size_t> chunks;
        settle();  // the size record's own notice
        XDeleteProperty(d, win, prop);
        XFlush(d);
        while (chunks.size() < 1000 && wait_new_value(win, prop)) {
            Prop p = read(win, prop, true);
            XFlush(d);
            chunks.push_back(p.bytes.size());
            out->insert(out->end(), p.bytes.begin(), p.bytes.end());
            last_type = p.type;
            if (p.bytes.empty()) break;
        }
        return chunks;
    }
    Atom last_type = None;
    bool wait_new_value(Window win, Atom prop) {
        XEvent ev;
        return wait(
            [&](const XEvent &e) {
                return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == prop &&
                       e.xproperty.state == PropertyNewValue;
            },
            &ev);
    }
};

// A real X program that owns a selection until it is stopped by pid.
struct Owner {
    std::unique_ptr<qvtest::ChildProcess> child;
    bool ready = false;
    // `command` must take the selection and keep serving in the foreground.
    // Ready once another window owns the selection and SERVES (when given)
    // holds. A claim of the service made just before may reach the server
    // after the look at the owner taken here, and would then pass for the
    // program's: a test that claimed first says what the program serves.
    Owner(Peer &peer, Atom sel, const std::string &command, const std::function<bool()> &serves = {}) {
        const Window before = peer.owner(sel);
        child = std::make_unique<qvtest::ChildProcess>(std::vector<std::string>{"sh", "-c", "exec " + command},
                                                        tmp_dir() + "/owner.log");
        ready = qvtest::wait_until(
            [&] {
                const Window now = peer.owner(sel);
                return now != None && now != before && (!serves || serves());
            },
            qvtest::kWaitMs);
    }
    pid_t pid() const { return child->pid; }
};

// A program of this suite's own, built beside its binary (see clip_*.c),
// started with ARGS; ready once it printed READY_LINE.
struct Helper {
    std::unique_ptr<qvtest::ChildProcess> child;
    std::string log;
    bool ready = false;
    // ENV: NAME=VALUE words the helper starts with (this process's own
    // environment is not changed while threads run)
    Helper(const std::string &name, const std::vector<std::string> &args, const std::string &ready_line,
           const std::vector<std::string> &env = {}) {
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
        path = path.substr(0, path.rfind('/') + 1) + name;
        static int count = 0;
        log = tmp_dir() + "/" + name + "-" + std::to_string(++count) + ".log";
        std::vector<std::string> argv;
        if (!env.empty()) argv.push_back("/usr/bin/env");
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(path);
        argv.insert(argv.end(), args.begin(), args.end());
        child = std::make_unique<qvtest::ChildProcess>(argv, log);
        ready = said(ready_line);
    }
    // Whether LINE is in the helper's output, within a minute.
    bool said(const std::string &line) const {
        const std::string whole = line + "\n";
        return qvtest::wait_until(
            [&] {
                const std::string text = output();
                for (size_t at = text.find(whole); at != std::string::npos; at = text.find(whole, at + 1))
                    if (at == 0 || text[at - 1] == '\n') return true;
                return false;
            },
            qvtest::kWaitMs);
    }
    std::string output() const {
        const Bytes b = read_all(log);
        return std::string(b.begin(), b.end());
    }
};

std::string xclip_in(const std::string &file, const char *selection, const char *target = nullptr) {
    return std::string("xclip -quiet -i -selection ") + selection + (target ? std::string(" -t ") + target : "") +
           " < '" + file + "'";
}

// What `xclip -o ARGS` prints, or a note that it failed.
std::string xclip_out(const std::string &args) {
    std::string out;
    return x_run("xclip -o " + args, &out) == 0 ? out : "(xclip -o " + args + " failed)";
}

// n_clipboard_get_data's answer: its bytes, the index chosen, and whether
// it came with a zero byte after it and a byte count of 0 when refused.
struct Typed {
    bool got = false;
    std::string bytes;
    int chosen = -2;
    bool well_formed = false;
};
Typed get_typed(int index, std::vector<const char *> types) {
    Typed t;
    size_t size = 99;
    CPtr data(static_cast<char *>(n_clipboard_get_data(index, types.data(), static_cast<int>(types.size()), &size, &t.chosen)));
    t.got = data != nullptr;
    if (t.got) t.bytes.assign(data.get(), size);
    t.well_formed = t.got ? data.get()[size] == 0 : size == 0 && t.chosen == -1;
    return t;
}

struct Clipboard : ::testing::Test {
    void SetUp() override {
        QV_NEED_X();
        // An X server resets when its last client leaves and refuses new
        // ones meanwhile; the service is often the only client here.
        static Display *const keep_server_up = XOpenDisplay(nullptr);
        ASSERT_NE(keep_server_up, nullptr);
        ASSERT_FALSE(tmp_dir().empty());
        ASSERT_TRUE(qvtest::have_program("xclip") && qvtest::have_program("xsel"));
        ASSERT_EQ(n_clipboard_available(), 1);
    }
    void TearDown() override {
        n_clipboard_set_clock(nullptr);
        n_clipboard_destroy();
    }
};

const std::string kText = "line one\tand \xC3\xA9t\xC3\xA9\nline two \xF0\x9F\x91\x8D \xE2\x82\xAC end";

TEST_F(Clipboard, TextSetHereIsReadByXclipAndXselUnderEveryTextTarget) {
    ASSERT_EQ(n_clipboard_set(N_CLIPBOARD_CLIPBOARD, kText.c_str()), 0);
    std::string out;
    ASSERT_EQ(x_run("xclip -o -selection clipboard -t TARGETS", &out), 0);
    EXPECT_EQ(out, "TARGETS\nUTF8_STRING\nSTRING\nTEXT\ntext/plain\ntext/plain;charset=utf-8\n");
    for (const char *target : {"UTF8_STRING", "STRING", "TEXT", "text/plain", "text/plain;charset=utf-8"}) {
        out.clear();
        EXPECT_EQ(x_run(std::string("xclip -o -selection clipboard -t '") + target + "'", &out), 0) << target;
        EXPECT_EQ(out, kText) << target;
    }
    out.clear();
    EXPECT_EQ(x_run("xsel -b -o", &out), 0);
    EXPECT_EQ(out, kText);

    // PRIMARY is a selection of its own
    ASSERT_EQ(n_clipboard_set(N_CLIPBOARD_PRIMARY, "the primary one"), 0);
    out.clear();
    EXPECT_EQ(x_run("xclip -o -selection primary", &out), 0);
    EXPECT_EQ(out, "the primary one");
    out.clear();
    EXPECT_EQ(x_run("xclip -o -selection clipboard", &out), 0);
    EXPECT_EQ(out, kText);
    CPtr own(n_clipboard_get(N_CLIPBOARD_PRIMARY));
    ASSERT_TRUE(own);
    EXPECT_STREQ(own.get(), "the primary one");

    // an empty text gives the selection up: nothing to read, here or there
    ASSERT_EQ(n_clipboard_set(N_CLIPBOARD_CLIPBOARD, ""), 0);
    Peer peer;
    ASSERT_NE(peer.d, nullptr);
    EXPECT_EQ(peer.owner(peer.clipboard()), None);
    EXPECT_NE(x_run("xclip -o -selection clipboard 2>/dev/null"), 0);
    EXPECT_EQ(CPtr(n_clipboard_get(N_CLIPBOARD_CLIPBOARD)), nullptr);
    EXPECT_EQ(n_clipboard_set(2, "x"), -1);
    EXPECT_EQ(n_clipboard_set(-1, "x"), -1);
}

TEST_F(Clipboard, TextOfferedByOtherProgramsIsReadHereAndTakesOursOver) {
    Peer peer;
    ASSERT_NE(peer.d, nullptr);
    ASSERT_EQ(n_clipboard_set(N_CLIPBOARD_CLIPBOARD, "ours before"), 0);
    const std::string file = write_tmp("xsel.txt", kText.data(), kText.size());
    ASSERT_FALSE(file.empty());
    Owner xsel(peer, peer.clipboard(), "xsel -n -b -i < '" + file + "'",
               [&] { return xclip_out("-selection clipboard") == kText; });
    ASSERT_TRUE(xsel.ready);
    CPtr got(n_clipboard_get(N_CLIPBOARD_CLIPBOARD));
    ASSERT_TRUE(got) << "xsel's text";
    EXPECT_EQ(std::string(got.get()), kText);

    Owner xclip(peer, XA_PRIMARY, xclip_in(file, "primary"));
    ASSERT_TRUE(xclip.ready);
    got.reset(n_clipboard_get(N_CLIPBOARD_PRIMARY));
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got.get()), kText);

    // a typed read of another owner: the first listed type it offers
    Typed t = get_typed(N_CLIPBOARD_PRIMARY, {"text/uri-list", "image/png", "UTF8_STRING"});
    ASSERT_TRUE(t.got);
    EXPECT_EQ(t.chosen, 2);
    EXPECT_EQ(t.bytes, kText);
    EXPECT_TRUE(t.well_formed);
    t = get_typed(N_CLIPBOARD_PRIMARY, {"text/uri-list", "image/png"});
    EXPECT_FALSE(t.got) << "none of the types is offered";
    EXPECT_TRUE(t.well_formed);
}

TEST_F(Clipboard, OwnOffersAreAnsweredWithoutAskingTheServer) {
    ASSERT_EQ(n_clipboard_set(N_CLIPBOARD_CLIPBOARD, "a text"), 0);
    Typed t = get_typed(N_CLIPBOARD_CLIPBOARD, {"text/uri-list", "UTF8_STRING"});
    EXPECT_TRUE(t.got && t.well_formed);
    EXPECT_EQ(t.chosen, 1);
    EXPECT_EQ(t.bytes, "a text");

    const unsigned char png[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
    ASSERT_EQ(n_clipboard_set_data(N_CLIPBOARD_CLIPBOARD, "image/png", png, sizeof png), 0);
    std::string out;
    ASSERT_EQ(x_run("xclip -o -selection clipboard -t TARGETS", &out), 0);
    EXPECT_EQ(out, "TARGETS\nimage/png\n");
    t = get_typed(N_CLIPBOARD_CLIPBOARD, {"image/jpeg", "image/png"});
    EXPECT_TRUE(t.got && t.well_formed);
    EXPECT_EQ(t.chosen, 1);
    EXPECT_EQ(t.bytes, std::string(reinterpret_cast<const char *>(png), sizeof png));
    EXPECT_FALSE(get_typed(N_CLIPBOARD_CLIPBOARD, {"UTF8_STRING"}).got) << "typed data is no text";
    // no text is offered: the server is asked, and the service refuses itself
    EXPECT_EQ(CPtr(n_clipboard_get(N_CLIPBOARD_CLIPBOARD)), nullptr);
    EXPECT_NE(x_run("xclip -o -selection clipboard -t UTF8_STRING 2>/dev/null"), 0);

    EXPECT_EQ(n_clipboard_set_data(N_CLIPBOARD_CLIPBOARD, "", png, sizeof png), -1);
    EXPECT_EQ(n_clipboard_set_data(N_CLIPBOARD_CLIPBOARD, nullptr, png, sizeof png), -1);
    EXPECT_EQ(n_clipboard_set_data(2, "image/png", png, sizeof png), -1);
    EXPECT_EQ(n_clipboard_set_data(N_CLIPBOARD_CLIPBOARD, "image/png", png, N_CLIPBOARD_MAX_DATA + 1), -1);
    // what was offered stays after the refusals
    out.clear();
    ASSERT_EQ(x_run("xclip -o -selection clipboard -t TARGETS", &out), 0);
    EXPECT_EQ(out, "TARGETS\nimage/png\n");
    // no data gives the selection up
    ASSERT_EQ(n_clipboard_set_data(N_CLIPBOARD_CLIPBOARD, "image/png", nullptr, 0), 0);
    Peer peer;
    EXPECT_EQ(peer.owner(peer.clipboard()), None);
    size_t size = 0;
    int chosen = 0;
    const char *want_png[] = {"image/png"};
    EXPECT_EQ(n_clipboard_get_data(N_CLIPBOARD_CLIPBOARD, nullptr, 1, &size, &chosen), nullptr);
    EXPECT_EQ(n_clipboard_get_data(N_CLIPBOARD_CLIPBOARD, want_png, 0, &size, &chosen), nullptr);
    EXPECT_EQ(n_clipboard_get_data(N_CLIPBOARD_CLIPBOARD, want_png, 1, nullptr, &chosen), nullptr);
    EXPECT_EQ(n_clipboard_get_data(2, want_png, 1, &size, &chosen), nullptr);
    EXPECT_EQ(chosen, -1);
}

TEST_F(Clipboard, LargeDataGoesInCountedChunksOfTheServersSize) {
    // Xvfb has big requests: the ceiling is the real chunk size here
    ASSERT_EQ(n_clipboard_chunk_size(), 262144u);
    const Bytes data = qvtest::random_bytes(1000000);
    ASSERT_EQ(n_clipboard_set_data(N_CLIPBOARD_CLIPBOARD, "image/png", data.data(), data.size()), 0);

    const std::string out = tmp_dir() + "/png.out";
    ASSERT_EQ(x_run("xclip -o -selection clipboard -t image/png > '" + out + "'"), 0);
    EXPECT_TRUE(read_all(out) == data) << "xclip read other bytes";

    Peer peer;
    ASSERT_NE(peer.d, nullptr);
    const Atom prop = peer.atom("QV_TEST_INCR"), png = peer.atom("image/png");
    ASSERT_EQ(peer.convert(peer.clipboard(), png, prop, peer.w), prop);
    Peer::Prop head = peer.read(peer.w, prop, false);
    ASSERT_EQ(head.type, peer.atom("INCR"));
    ASSERT_EQ(head.items, 1u);
    long total = 0;
    memcpy(&total, head.bytes.data(), sizeof total);
    EXPECT_EQ(total, 1000000);
    // a transfer under way sends what it started with, whatever is offered since
    ASSERT_EQ(n_clipboard_set(N_CLIPBOARD_CLIPBOARD, "a new offer"), 0);
    Bytes got;
    EXPECT_EQ(peer.follow_incr(peer.w, prop, &got), (std::vector<size_t>{262144, 262144, 262144, 213568, 0}));
    EXPECT_EQ(peer.last_type, png);
    EXPECT_TRUE(got == data);
}

double g_now = 1000;
double fake_now() { return g_now; }

TEST_F(Clipboard, AtMostFourTransfersAtOnce) {
    const Bytes data = qvtest::random_bytes(600000);
    ASSERT_EQ(n_clipboard_set_data(N_CLIPBOARD_CLIPBOARD, "image/png", data.data(), data.size()), 0);
    n_clipboard_set_clock(fake_now);
    g_now = 1000;
    Peer peer;
    ASSERT_NE(peer.d, nullptr);
    const Atom prop = peer.atom("QV_TEST_INCR"), png = peer.atom("image/png"), incr = peer.atom("INCR");
    auto request = [&](Window w) {
        const Atom got = peer.convert(peer.clipboard(), png, prop, w);
        return got == prop && peer.read(w, prop, false).type == incr;
    };
    // four transfers begin and are never taken on: the fifth is refused
    std::vector<Window> first;
    for (int i = 0; i < 4; i++) {
        g_now = 1000 + i;
        first.push_back(peer.window());
        EXPECT_TRUE(request(first.back())) << "transfer " << i;
    }
    g_now = 1004.9;
    const Window fifth = peer.window();
    EXPECT_EQ(peer.convert(peer.clipboard(), png, prop, fifth), static_cast<Atom>(None));
    // one quiet for more than 5 s gives its slot up
    g_now = 1005.5;
    EXPECT_TRUE(request(fifth));
    EXPECT_EQ(peer.convert(peer.clipboard(), png, prop, peer.window()), static_cast<Atom>(None));
    // requestors whose windows go away free their slots at once
    for (Window w : first) XDestroyWindow(peer.d, w);
    XSync(peer.d, False);
    std::vector<Window> later = {fifth};
    for (int i = 0; i < 3; i++) {
        later.push_back(peer.window());
        EXPECT_TRUE(request(later.back())) << "after the windows went, transfer " << i;
    }

    // and a transfer that is taken on still arrives whole; the slots dated by
    // the test's clock are freed first, since the real clock may read any
    // value against them (less than 1000 s on a machine just started)
    for (Window w : later) XDestroyWindow(peer.d, w);
    XSync(peer.d, False);
    n_clipboard_set_clock(nullptr);
    const std::string out = tmp_dir() + "/busy.out";
    ASSERT_EQ(x_run("xclip -o -selection clipboard -t image/png > '" + out + "'"), 0);
    EXPECT_TRUE(read_all(out) == data);
}

// A requestor that asks again into the same property of the same window (a
// retry after it gave up waiting) has abandoned its first transfer: the
// second replaces it. Were both kept, the first would be served, and the
// deletion that ends it would set the second writing a stray chunk into a
// property the requestor believes finished, and holding a slot until it
// went stale.
TEST_F(Clipboard, ARequestorAskingAgainOnTheSamePropertyReplacesItsTransfer) {
    const Bytes data = qvtest::random_bytes(600000);
    ASSERT_EQ(n_clipboard_set_data(N_CLIPBOARD_CLIPBOARD, "image/png", data.data(), data.size()), 0);
    n_clipboard_set_clock(fake_now);
    g_now = 1000;  // nothing goes stale while the test runs
    Peer peer;
    ASSERT_NE(peer.d, nullptr);
    const Atom prop = peer.atom("QV_TEST_RETRY"), png = peer.atom("image/png"), incr = peer.atom("INCR");
    auto request = [&](Window w) {
        return peer.convert(peer.clipboard(), png, prop, w) == prop && peer.read(w, prop, false).type == incr;
    };
    ASSERT_TRUE(request(peer.w));
    ASSERT_TRUE(request(peer.w));
    Bytes got;
    EXPECT_EQ(peer.follow_incr(peer.w, prop, &got), (std::vector<size_t>{262144, 262144, 75712, 0}));
    EXPECT_TRUE(got == data);
    // four other requestors each get a slot: none is held by the abandoned
    // transfer (the requests also pass behind the final deletion, so the
    // service saw it before they were answered)
    for (int i = 0; i < 4; i++) EXPECT_TRUE(request(peer.window())) << "transfer " << i;
    EXPECT_EQ(peer.read(peer.w, prop, false).type, static_cast<Atom>(None)) << "a stray chunk arrived after the end";
}

// Requestors that ask for a large offer and are gone before the answer (a
// program that asked and quit) hold no slot: the next requestor is served at
// once, not refused until theirs went stale.
TEST_F(Clipboard, RequestorsGoneBeforeTheAnswerHoldNoSlot) {
    const Bytes data = qvtest::random_bytes(600000);
    ASSERT_EQ(n_clipboard_set_data(N_CLIPBOARD_CLIPBOARD, "image/png", data.data(), data.size()), 0);
    n_clipboard_set_clock(fake_now);
    g_now = 1000;  // nothing goes stale while the test runs
    Peer peer;
    ASSERT_NE(peer.d, nullptr);
    const Atom prop = peer.atom("QV_TEST_GONE"), png = peer.atom("image/png");
    // the request and the window's end leave in one flush: the window is gone
    // before the service can look at the request
    for (int i = 0; i < N_CLIPBOARD_MAX_INCR + 2; i++) {
        const Window w = peer.window();
        XConvertSelection(peer.d, peer.clipboard(), png, prop, w, CurrentTime);
        XDestroyWindow(peer.d, w);
    }
    XSync(peer.d, False);
    // a live requestor still gets the whole offer
    ASSERT_EQ(peer.convert(peer.clipboard(), png, prop, peer.w), prop);
    ASSERT_EQ(peer.read(peer.w, prop, false).type, peer.atom("INCR"));
    Bytes got;
    EXPECT_EQ(peer.follow_incr(peer.w, prop, &got), (std::vector<size_t>{262144, 262144, 75712, 0}));
    EXPECT_TRUE(got == data);
}

// Stopping the service while four requestors are each one chunk into a
// transfer: the data they shared is freed once (AddressSanitizer watches),
// their later deletions reach nobody, and a service started afresh serves a
// whole transfer again.
TEST_F(Clipboard, DestroyInTheMiddleOfTransfersAndStartAgain) {
    const Bytes data = qvtest::random_bytes(600000);
    ASSERT_EQ(n_clipboard_set_data(N_CLIPBOARD_CLIPBOARD, "image/png", data.data(), data.size()), 0);
    Peer peer;
    ASSERT_NE(peer.d, nullptr);
    const Atom prop = peer.atom("QV_TEST_STOP"), png = peer.atom("image/png");
    std::vector<Window> ws;
    for (int i = 0; i < N_CLIPBOARD_MAX_INCR; i++) {
        ws.push_back(peer.window());
        ASSERT_EQ(peer.convert(peer.clipboard(), png, prop, ws.back()), prop);
        ASSERT_EQ(peer.read(ws.back(), prop, false).type, peer.atom("INCR"));
    }
    peer.settle();
    for (Window w : ws) XDeleteProperty(peer.d, w, prop);
    XFlush(peer.d);
    for (Window w : ws) {
        ASSERT_TRUE(peer.wait_new_value(w, prop));
        EXPECT_EQ(peer.read(w, prop, true).bytes.size(), 262144u);
    }
    XFlush(peer.d);  // each deletion asks for a second chunk the service may be sending as it stops
    n_clipboard_destroy();
    for (Window w : ws) XDeleteProperty(peer.d, w, prop);
    XSync(peer.d, False);
    EXPECT_TRUE(qvtest::wait_until([&] { return peer.owner(peer.clipboard()) == None; }, qvtest::kWaitMs));
    ASSERT_EQ(n_clipboard_set_data(N_CLIPBOARD_CLIPBOARD, "image/png", data.data(), data.size()), 0);
    const std::string out = tmp_dir() + "/again.out";
    ASSERT_EQ(x_run("xclip -o -selection clipboard -t image/png > '" + out + "'"), 0);
    EXPECT_TRUE(read_all(out) == data);
}

TEST_F(Clipboard, LargeOffersOfOtherProgramsAreReadIncrementally) {
    Peer peer;
    ASSERT_NE(peer.d, nullptr);
    const Bytes data = qvtest::random_bytes(5 * 1024 * 1024);
    std::string text(data.begin(), data.end());
    for (char &c : text) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
    const std::string file = write_tmp("big.txt", text.data(), text.size());
    ASSERT_FALSE(file.empty());
    Owner xclip(peer, peer.clipboard(), xclip_in(file, "clipboard"));
    ASSERT_TRUE(xclip.ready);
    // the program offers it incrementally...
    const Atom prop = peer.atom("QV_TEST_PEEK");
    ASSERT_EQ(peer.convert(peer.clipboard(), peer.atom("UTF8_STRING"), prop, peer.w), prop);
    ASSERT_EQ(peer.read(peer.w, prop, false).type, peer.atom("INCR"));
    Bytes seen;
    const std::vector<size_t> chunks = peer.follow_incr(peer.w, prop, &seen);
    EXPECT_GT(chunks.size(), 2u);
    EXPECT_EQ(seen.size(), text.size());
    // ...and it arrives whole here as a text and as typed data
    CPtr got(n_clipboard_get(N_CLIPBOARD_CLIPBOARD));
    ASSERT_TRUE(got);
    EXPECT_EQ(strlen(got.get()), text.size());
    EXPECT_TRUE(std::string(got.get()) == text);
    const Typed t = get_typed(N_CLIPBOARD_CLIPBOARD, {"text/plain;charset=utf-8", "UTF8_STRING"});
    EXPECT_TRUE(t.got && t.well_formed);
    EXPECT_EQ(t.chosen, 1);
    EXPECT_TRUE(t.bytes == text);
}

TEST_F(Clipboard, SilentOwnerGivesNothingAfterItsRounds) {
    Peer peer;
    ASSERT_NE(peer.d, nullptr);
    const std::string file = write_tmp("silent.txt", "never sent", 10);
    Owner xclip(peer, peer.clipboard(), xclip_in(file, "clipboard"));
    ASSERT_TRUE(xclip.ready);
    ASSERT_EQ(kill(xclip.pid(), SIGSTOP), 0);
    const auto t0 = std::chrono::steady_clock::now();
    CPtr got(n_clipboard_get(N_CLIPBOARD_CLIPBOARD));
    const double took = seconds_since(t0);
    kill(xclip.pid(), SIGCONT);
    EXPECT_FALSE(got);
    // 20 rounds of 100 ms with nothing arriving; the upper bound only
    // catches a reader that never gives up
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, qvtest::kWaitMs / 1000.0);
    printf("a silent owner cost %.2f s\n", took);
}

TEST_F(Clipboard, OwnerKilledInTheMiddleOfATransferLeavesTheProgramRunning) {
    const Bytes data = qvtest::random_bytes(5 * 1024 * 1024);
    std::string text(data.begin(), data.end());
    for (char &c : text) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
    const std::string file = write_tmp("killed.txt", text.data(), text.size());
    ASSERT_FALSE(file.empty());
    Peer watcher;
    ASSERT_NE(watcher.d, nullptr);
    const Atom reader_prop = watcher.atom("KWEL_CLIPBOARD_TARGET");
    // The reader's window is watched from outside and the owner killed once
    // a chunk has arrived there; a try in which the watch came too late (the
    // whole text already read) is made again.
    bool killed_mid_transfer = false;
    for (int attempt = 0; attempt < 10 && !killed_mid_transfer; attempt++) {
        Owner xclip(watcher, watcher.clipboard(), xclip_in(file, "clipboard"));
        ASSERT_TRUE(xclip.ready);
        XSelectInput(watcher.d, DefaultRootWindow(watcher.d), SubstructureNotifyMask);
        watcher.settle();
        std::atomic<int> done{0};
        char *result = nullptr;
        std::thread reader([&] {
            result = n_clipboard_get(N_CLIPBOARD_CLIPBOARD);
            done = 1;
        });
        XEvent ev;
        const bool created = watcher.wait(
            [](const XEvent &e) { return e.type == CreateNotify && e.xcreatewindow.width == 1; }, &ev);
        if (created) {
            XSelectInput(watcher.d, ev.xcreatewindow.window, PropertyChangeMask);
            XSync(watcher.d, False);
            int values = 0;
            // the size record, then the first chunk
            while (values < 2 && !done.load() && watcher.wait_new_value(ev.xcreatewindow.window, reader_prop)) values++;
            if (!done.load()) kill(xclip.pid(), SIGKILL);
        }
        reader.join();
        XSelectInput(watcher.d, DefaultRootWindow(watcher.d), NoEventMask);
        ASSERT_TRUE(created) << "the reader's window was not seen";
        if (result) {
            EXPECT_TRUE(std::string(result) == text) << "only the whole text or nothing";
            free(result);
        } else {
            killed_mid_transfer = true;
        }
    }
    EXPECT_TRUE(killed_mid_transfer);
    // the service still works
    ASSERT_EQ(n_clipboard_set(N_CLIPBOARD_CLIPBOARD, "still here"), 0);
    EXPECT_EQ(xclip_out("-selection clipboard"), "still here");
}

TEST_F(Clipboard, DestroyStopsTheThreadAndALaterUseStartsAgain) {
    n_clipboard_destroy();
    EXPECT_EQ(n_clipboard_chunk_size(), 0u);
    const int before = qvtest::process_threads();
    ASSERT_EQ(n_clipboard_set(N_CLIPBOARD_CLIPBOARD, "secret code"), 0);
    EXPECT_EQ(qvtest::process_threads(), before + 1);
    const auto t0 = std::chrono::steady_clock::now();
    n_clipboard_destroy();
    const double took = seconds_since(t0);
    EXPECT_EQ(qvtest::process_threads(), before) << "the serving thread was joined";
    EXPECT_LT(took, qvtest::kWaitMs / 1000.0) << "the thread never saw its run flag";
    printf("destroy took %.1f ms\n", took * 1000);
    Peer peer;
    ASSERT_NE(peer.d, nullptr);
    EXPECT_TRUE(qvtest::wait_until([&] { return peer.owner(peer.clipboard()) == None; }, qvtest::kWaitMs))
        << "the selection went with the service's window";
    EXPECT_EQ(n_clipboard_init(), 0);
    EXPECT_EQ(n_clipboard_init(), 0) << "already running";
    ASSERT_EQ(n_clipboard_set(N_CLIPBOARD_CLIPBOARD, "again"), 0);
    EXPECT_EQ(xclip_out("-selection clipboard"), "again");
}

// A second X server, stopped under the service of a process whose display
// it is: that process goes on, and the service reports itself unavailable
// until a server is there again (this suite's, which the helper names once
// no other thread of it runs). This process's DISPLAY never changes: its
// watchdog thread runs.
TEST_F(Clipboard, AnXServerThatGoesAwayDoesNotEndTheProgram) {
    n_clipboard_destroy();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto xvfb = std::make_unique<qvtest::ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "64x64x24", "-nolisten",
                                 "tcp"},
        tmp_dir() + "/xvfb2.log");
    close(fds[1]);
    std::string number;
    qvtest::wait_until(
        [&] {
            pollfd p{fds[0], POLLIN, 0};
            char buf[32];
            if (poll(&p, 1, 0) > 0) {
                const ssize_t n = read(fds[0], buf, sizeof buf);
                if (n > 0) number.append(buf, static_cast<size_t>(n));
            }
            return number.find('\n') != std::string::npos;
        },
        qvtest::kWaitMs);
    close(fds[0]);
    ASSERT_NE(number.find('\n'), std::string::npos) << "the second server did not start";
    const std::string second = ":" + number.substr(0, number.find('\n')), done = tmp_dir() + "/server-gone-done";
    Helper program("clip_server_gone", {getenv("DISPLAY"), done}, "set 0", {"DISPLAY=" + second});
    ASSERT_TRUE(program.ready) << program.output();
    std::string on_second;
    EXPECT_EQ(x_run("xclip -display " + second + " -o -selection clipboard", &on_second), 0);
    EXPECT_EQ(on_second, "on the second server");
    xvfb->stop();
    // the serving thread meets the lost connection; later uses try again
    EXPECT_TRUE(program.said("gone set -1 get none")) << program.output();
    EXPECT_TRUE(program.child->running()) << "the program ended with its X server";
    ASSERT_TRUE(program.said("back 0")) << program.output();
    EXPECT_EQ(xclip_out("-selection clipboard"), "back");
    qvtest::write_file(done, "");
    EXPECT_TRUE(qvtest::wait_until([&] { return !program.child->running(); }, qvtest::kWaitMs)) << program.output();
}

}  // namespace

namespace {

// Another owner whose reply has the wrong shape for what was asked is refused
// with nothing, never read as something else: a text as 16- or 32-bit items,
// a target list of bytes, a size record of the wrong format or item count or
// announcing more than the cap, chunks that are not bytes. The sound rows
// show the owner program serves what the others get wrong.
TEST_F(Clipboard, RepliesOfTheWrongShapeAreRefused) {
    const std::string text = "odd owner text";
    struct Row {
        const char *mode;
        bool typed;  // read with n_clipboard_get_data (TARGETS first), else n_clipboard_get
        bool gives;
    } rows[] = {
        {"good", false, true},      {"good", true, true},       {"incr", false, true},    {"incr", true, true},
        {"text16", false, false},   {"text32", false, false},   {"text32", true, false},  {"targets8", true, false},
        {"targets8", false, true},  {"incr8", false, false},    {"incr16", false, false}, {"incr2", false, false},
        {"incrhuge", false, false}, {"chunk32", false, false},  {"chunk32", true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.mode) + (row.typed ? ", typed read" : ", text read"));
        Helper owner("clip_odd_owner", {row.mode, text}, "owned");
        ASSERT_TRUE(owner.ready);
        std::string got;
        bool gave = false;
        if (row.typed) {
            const Typed t = get_typed(N_CLIPBOARD_CLIPBOARD, {"UTF8_STRING"});
            EXPECT_TRUE(t.well_formed);
            gave = t.got;
            got = t.bytes;
        } else {
            CPtr p(n_clipboard_get(N_CLIPBOARD_CLIPBOARD));
            gave = p != nullptr;
            if (p) got = p.get();
        }
        EXPECT_EQ(gave, row.gives);
        if (row.gives) {
            EXPECT_EQ(got, text);
        }
    }
}

// A requestor that keeps the service's queue of requests full: setting a new
// text and stopping the service still get their turn, and it goes on serving.
TEST_F(Clipboard, FloodingRequestorDoesNotHoldUpSetOrDestroy) {
    Peer peer;
    ASSERT_NE(peer.d, nullptr);
    ASSERT_EQ(n_clipboard_set(N_CLIPBOARD_CLIPBOARD, "before the flood"), 0);
    ASSERT_TRUE(qvtest::wait_until([&] { return peer.owner(peer.clipboard()) != None; }, qvtest::kWaitMs));
    // several requestors, so that asking outpaces the one thread answering
    std::vector<std::unique_ptr<Helper>> flood;
    for (int i = 0; i < 4; i++) {
        flood.push_back(std::make_unique<Helper>("clip_flood", std::vector<std::string>{"1024"}, "flooding"));
        ASSERT_TRUE(flood.back()->ready) << "the flood was never answered";
    }

    // each waits for one request's answer, as long as a loaded machine
    // takes: the flood goes on until it is stopped, so a wait for its end
    // never ends
    constexpr int kTurnMs = qvtest::kWaitMs;
    std::atomic<int> set_done{0}, set_rc{1}, destroy_done{0};
    std::thread setter([&] {
        set_rc = n_clipboard_set(N_CLIPBOARD_CLIPBOARD, "during the flood");
        set_done = 1;
    });
    const bool set_in_time = qvtest::wait_until([&] { return set_done.load() == 1; }, kTurnMs);
    std::string served = set_in_time ? xclip_out("-selection clipboard") : "";
    std::thread destroyer;
    bool destroy_in_time = false;
    if (set_in_time) {
        destroyer = std::thread([&] {
            n_clipboard_destroy();
            destroy_done = 1;
        });
        destroy_in_time = qvtest::wait_until([&] { return destroy_done.load() == 1; }, kTurnMs);
    }
    flood.clear();  // a service held up by the flood gets on with it now
    setter.join();
    if (destroyer.joinable()) destroyer.join();
    EXPECT_TRUE(set_in_time) << "n_clipboard_set waited for the flood to end";
    EXPECT_EQ(set_rc.load(), 0);
    EXPECT_EQ(served, "during the flood");
    EXPECT_TRUE(destroy_in_time) << "n_clipboard_destroy waited for the flood to end";
}

// The service's clock runs 60 times faster than the real one, so that the
// overall limit of an incoming transfer passes in half a second while each
// chunk still comes well within its own rounds.
double fast_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() * 60;
}

TEST_F(Clipboard, OwnerThatTricklesForEverIsGivenUpOn) {
    Helper owner("clip_odd_owner", {"trickle"}, "owned");
    ASSERT_TRUE(owner.ready);
    n_clipboard_set_clock(fast_now);
    std::atomic<int> done{0};
    char *result = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    double took = 0;
    std::thread reader([&] {
        result = n_clipboard_get(N_CLIPBOARD_CLIPBOARD);
        took = seconds_since(t0);
        done = 1;
    });
    const bool gave_up = qvtest::wait_until([&] { return done.load() == 1; }, qvtest::kWaitMs);
    const bool still_trickling = owner.child->running();
    owner.child->stop();  // ends a read that never gave up: a chunk no longer comes
    reader.join();
    EXPECT_TRUE(gave_up) << "the read followed the trickle for a minute";
    EXPECT_TRUE(still_trickling);
    EXPECT_EQ(result, nullptr);
    free(result);
    EXPECT_GE(took * 60, 30.0) << "given up before the overall limit";
}

}  // namespace
