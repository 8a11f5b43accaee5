// Clicked links from hostile text: whatever reaches the program start is
// exactly [xdg-open, the input], the input a strict http(s) URL of printable
// ASCII that the strict parser accepts, never a file: or javascript: link,
// an option or a text with a control character or a blank. The start is
// recorded through the link module's spawn seam; nothing is run.
#include "n_url_safe.h"
#include "ui_link.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::string g_input;
int g_spawns = 0;

int record_spawn(const char *program, const char *const *args) {
    g_spawns++;
    check(program && std::strcmp(program, "xdg-open") == 0);
    check(args && args[0] && !args[1]);
    const std::string url = args[0];
    check(url == g_input);
    check(url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0);
    for (unsigned char c : url) check(c > 0x20 && c < 0x7f);
    N_URL_SAFE parsed;
    check(n_url_safe_parse(url.data(), url.size(), &parsed) == 1);
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quorvane_link_set_spawn(record_spawn);
    g_input.assign(reinterpret_cast<const char *>(data), size);
    const std::string text = g_input;  // what a C string of it holds: up to the first zero byte
    g_input.resize(std::strlen(text.c_str()));
    g_spawns = 0;
    const int opened = quorvane_link_open_web(text.c_str());
    check((opened == 1) == (g_spawns == 1) && g_spawns <= 1 && opened != -1);
    uint8_t id[16];
    const int kind = quorvane_link_kind(text.c_str(), id);
    check((kind == QV_LINK_WEB) == (opened == 1));
    if (kind == QV_LINK_CONV) check(g_input.size() == sizeof QV_CONV_LINK_PREFIX - 1 + QV_CONV_LINK_HEX);
    return 0;
}
