// The kinds of the worker's queued commands. A kind's number travels in the
// record (`quorvane_wcmd::kind`) and indexes the one table in worker_cmd.cpp
// that says how the worker applies it: a new command is one value here and
// one row there, in the same place.
#pragma once

#include <cstdint>

// Named after the public function that queues each; 57-60 are kept free.
enum qv_wcmd_kind : int32_t {
    QV_WCMD_REQUEST_PREKEYS = 0,   // also quorvane_worker_request_prekeys_for_dm
    QV_WCMD_CREATE_CONV = 1,
    QV_WCMD_SEND_TEXT = 2,
    QV_WCMD_SYNC = 3,
    QV_WCMD_SET_CONV_LABEL = 4,
    QV_WCMD_SET_PEER = 5,
    QV_WCMD_SEND_TYPING = 6,
    QV_WCMD_MARK_READ = 7,
    QV_WCMD_SEND_PROFILE = 8,
    QV_WCMD_SET_GROUP_NAME = 9,
    QV_WCMD_GROUP_REKEY = 10,
    QV_WCMD_SEND_SYSTEM = 11,
    QV_WCMD_GROUP_LEAVE = 12,
    QV_WCMD_CHANNEL_LIST = 13,
    QV_WCMD_CHANNEL_JOIN = 14,
    QV_WCMD_CREATE_CHANNEL = 15,
    QV_WCMD_ADMIN_LIST_PENDING = 16,
    QV_WCMD_ADMIN_APPROVE = 17,
    QV_WCMD_ADMIN_SET_ROLE = 18,
    QV_WCMD_ADMIN_LIST_USERS = 19,
    QV_WCMD_DELETE_MESSAGE = 20,
    QV_WCMD_REACT = 21,
    QV_WCMD_SEND_REPLY = 22,
    QV_WCMD_SEND_EDIT = 23,
    QV_WCMD_MOD_ACTION = 24,
    QV_WCMD_DELETE_CHANNEL = 25,
    QV_WCMD_SET_CHANNEL_ROLE = 26,
    QV_WCMD_PURGE_MESSAGES = 27,
    QV_WCMD_CHANNEL_JOIN_LIST = 28,
    QV_WCMD_CHANNEL_JOIN_DENY = 29,
    QV_WCMD_RETENTION_GET = 30,
    QV_WCMD_RETENTION_SET = 31,
    QV_WCMD_GROUP_ADD = 32,
    QV_WCMD_AUTO_ROLES_GET = 33,
    QV_WCMD_AUTO_ROLES_SET = 34,
    QV_WCMD_REVOKE_DEVICE = 35,
    QV_WCMD_GROUP_REKEY_EXCLUDE = 36,
    QV_WCMD_REGISTER_PUSH = 37,
    QV_WCMD_ADMIN_SET_MOD_SCOPE = 38,
    QV_WCMD_INSTANCE_JOIN = 39,
    QV_WCMD_INSTANCE_LEAVE = 40,
    QV_WCMD_INVITE_CREATE = 41,
    QV_WCMD_INVITE_LIST = 42,
    QV_WCMD_INVITE_REVOKE = 43,
    QV_WCMD_INSTANCE_META_SET = 44,
    QV_WCMD_CHANNEL_GROUP_SET = 45,
    QV_WCMD_INSTANCE_KICK = 46,
    QV_WCMD_INSTANCE_ROLE_SET = 47,
    QV_WCMD_INSTANCE_MEMBERS_GET = 48,
    QV_WCMD_BACKFILL = 49,
    QV_WCMD_DEEP_SEARCH = 50,
    QV_WCMD_DELETE_ACCOUNT = 51,
    QV_WCMD_CHANGE_PASSWORD = 52,
    QV_WCMD_CHANNEL_SET_LISTING = 53,
    QV_WCMD_MARK_READ_UPTO = 54,
    QV_WCMD_REQUEST_PREKEYS_BY_ID_FOR_DM = 55,
    QV_WCMD_DM_RESET = 56,
    QV_WCMD_NONE_57 = 57,
    QV_WCMD_NONE_58 = 58,
    QV_WCMD_NONE_59 = 59,
    QV_WCMD_NONE_60 = 60,
    QV_WCMD_SEND_STICKER = 61,
    QV_WCMD_KINDS                  // the count; a record of any other kind is skipped
};

const char *wcmd_name(int32_t kind);  // the queueing function's name without its prefix; "unknown" outside the kinds
