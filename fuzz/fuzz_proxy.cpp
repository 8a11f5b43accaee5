// Proxy settings and the proxy's side of both handshakes. The first byte
// picks what the rest is: a setting text, or a proxy's answers read off a
// socket pair by the CONNECT or the SOCKS5 exchange (with or without a user
// name). Whatever the exchange does not take stays in the socket, in order:
// the bytes it took and the bytes left are the input, nothing lost, and a
// tunnel opens only behind a complete 2xx head or SOCKS5 reply.
#include "fuzz_socket_feed.h"
#include "n_proxy.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check_setting(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    N_PROXY_CFG *cfg = n_proxy_cfg_parse(text.c_str());
    if (!cfg) return;
    const std::string t(text.c_str());  // the parser sees up to the first NUL
    fuzz_check(cfg->scheme && cfg->host && cfg->host[0]);
    fuzz_check(!strcmp(cfg->scheme, "http") || !strcmp(cfg->scheme, "https") || !strcmp(cfg->scheme, "socks5"));
    fuzz_check(cfg->port >= 1 && cfg->port <= 65535);
    fuzz_check(t.find(cfg->host) != std::string::npos);
    fuzz_check(!cfg->password || cfg->user);
    if (cfg->user) fuzz_check(t.find(std::string(cfg->user) + (cfg->password ? ":" + std::string(cfg->password) : "") + "@") != std::string::npos);
    n_proxy_cfg_free(&cfg);
    fuzz_check(cfg == nullptr);
}

// Everything still queued on fd after the exchange.
std::string drain(int fd) {
    std::string left;
    char buf[4096];
    for (ssize_t r; (r = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) left.append(buf, (size_t)r);
    return left;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int mode = data[0] % 4;
    if (mode == 0) {
        check_setting(data + 1, size - 1);
        return 0;
    }
    static N_PROXY_CFG *with_user = n_proxy_cfg_parse("socks5://alice:sesame@127.0.0.1:1080");
    static N_PROXY_CFG *without = n_proxy_cfg_parse("http://127.0.0.1:3128");
    fuzz_check(with_user && without);
    int sv[2];
    if (!fuzz_socket_with_input(data + 1, size - 1, sv)) return 0;
    int ok;
    if (mode == 1) ok = n_proxy_connect_exchange(sv[0], nullptr, (data[0] & 4) ? with_user : without, "target", 443);
    else ok = n_proxy_socks5_exchange(sv[0], mode == 2 ? with_user : without, "target", 443);
    fuzz_check(ok == 0 || ok == 1);
    const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::string left = drain(sv[0]);
    fuzz_check(left.size() <= input.size() && input.compare(input.size() - left.size(), left.size(), left) == 0);
    if (ok && mode == 1) {
        const std::string head = input.substr(0, input.size() - left.size());
        fuzz_check(head.size() >= 14 && head.compare(0, 7, "HTTP/1.") == 0 && head[9] == '2');
        fuzz_check(head.compare(head.size() - 2, 2, "\n\n") == 0 || head.compare(head.size() - 3, 3, "\n\r\n") == 0);
        fuzz_check(head.find("\n\n") == head.size() - 2 || head.find("\n\r\n") == head.size() - 3);
    }
    if (ok && mode != 1) {
        // The method answer, the authentication answer when the method asked
        // for it, then a success reply whose bound address ends exactly where
        // the tunnel starts.
        const std::string took = input.substr(0, input.size() - left.size());
        fuzz_check(took.size() >= 9 && took[0] == 5);
        const size_t reply = took[1] == 2 ? 4 : 2;
        fuzz_check(took.size() >= reply + 5 && took[reply] == 5 && took[reply + 1] == 0);
        const uint8_t atyp = (uint8_t)took[reply + 3];
        const size_t addr = atyp == 1 ? 4 : atyp == 4 ? 16 : 1 + (uint8_t)took[reply + 4];
        fuzz_check(atyp == 1 || atyp == 3 || atyp == 4);
        fuzz_check(took.size() == reply + 4 + addr + 2);
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
