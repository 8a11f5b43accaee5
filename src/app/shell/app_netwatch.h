// Whether this machine has a network, for the worker's network wait: learnt
// from the kernel's route socket, which tells of every change of links and
// addresses, so the state is counted again only when the kernel spoke and
// nothing polls. On-line: some interface other than loopback is up, with a
// carrier, and holds an address of global scope (the link-local IPv6 address
// every up interface has reaches no server); or the server named is on this
// machine, which no interface change cuts off.
// Results: 0 ok, -1 failure. A watch that could not be opened says on-line,
// which is what the worker assumes without one.
#pragma once

#include <cstdint>

struct quorvane_worker;

struct quorvane_netwatch {
    int32_t opened;        // 1 once the route socket is open
    int32_t fd;            // the route socket, subscribed to links and addresses
    int32_t online;        // the last count
    int32_t server_local;  // the server's host is this machine
    const quorvane_worker *told;  // the worker that last heard the state, and what it heard
    int32_t told_online;
};

[[nodiscard]] int quorvane_netwatch_count(int *online);                   // one look at the links and addresses now
int  quorvane_netwatch_host_is_local(const char *host);                   // loopback by its text or by the hosts file: no name is looked up
int  quorvane_netwatch_host_is_local_in(const char *host, const char *hosts_path);  // the same, with that hosts file
void quorvane_netwatch_attach(quorvane_netwatch *nw, quorvane_worker *w, const char *host);  // a worker just started for host
void quorvane_netwatch_step(quorvane_netwatch *nw, quorvane_worker *w);   // reads what the kernel said; tells w of a change
void quorvane_netwatch_close(quorvane_netwatch *nw);
