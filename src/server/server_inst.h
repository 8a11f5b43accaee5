// What the community handler files (server_inst*.cpp) share: the answer to an
// instance operation and the word to its members that it changed.
#pragma once

#include "server_handlers.h"

#include <cstdint>

// Results of instance operations (frame 167) as the client reports them; the
// last is this server's own, for a picture it does not take.
enum : uint8_t {
    QVS_INST_OK = 0, QVS_INST_UNKNOWN = 1, QVS_INST_NOT_ALLOWED = 2, QVS_INST_EXPIRED = 3, QVS_INST_USED_UP = 4, QVS_INST_NO_ROOM = 5,
    QVS_INST_BAD_PICTURE = 6,
};

// Live invites one community holds, each listed to its managers: the list
// shows them all, newest first, and one more is refused ("No room left.")
// until one is revoked, used up or expired. Managers make one per person or
// occasion they invite, and a code may be used many times; thirty-two live
// at once is more than a community's few managers hand out and keep track of.
constexpr size_t QVS_INVITES_LIVE_MAX = 32;

int  qvs_inst_result(qvs_conn *c, uint8_t status, const uint8_t *inst = nullptr, const uint8_t *second = nullptr);  // frame 167; 0
void qvs_inst_changed(qvs_ctx *ctx, const uint8_t inst[16]);  // frame 165 to every member, once the turn commits
