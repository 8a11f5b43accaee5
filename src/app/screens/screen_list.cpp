// Prints the screen table, one screen a line: its number, name, kind (drawn
// or blank, with the flags that say when its --goto words act) and --goto
// words. The screenshots script walks the table from here, in its order, so
// that a screen added to it is photographed without editing the script.
#include "screens.h"

#include <cstdio>

int main() {
    for (int i = 0; i < QV_SCREEN_COUNT; i++) {
        const quorvane_screen_row &r = quorvane_screens[i];
        std::printf("%d %s %s%s%s %s\n", i, r.name ? r.name : "-", r.draw ? "drawn" : "blank",
                    (r.flags & QV_SF_PRE_SIGNIN) ? ",pre-signin" : "", (r.flags & QV_SF_IN_CHAT) ? ",in-chat" : "",
                    r.words ? r.words : "");
    }
    return 0;
}
