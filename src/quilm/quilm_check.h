/* The check thread's pass over the servers (kesp_quilm_check.cpp), driven by
 * do_check_server (kesp_quilm_core.cpp). */
#ifndef QUILM_CHECK_H
#define QUILM_CHECK_H

#include "kesp_quilm/kesp_quilm.h"

/* What the thread keeps for its whole life. */
struct quilm_check_state {
    QUILM_SERVER_CONFIG_EX *base; /* copy of server_config; its URL is the server checked */
    uint32_t timeout_ms;          /* of every status check, in and out */
    uint32_t detail;              /* detail code of the last status check */
    double total_check_time;      /* as the handler library reports it */
    uint32_t local_version;       /* last bloom-filter pattern version read */
};

/* 0, or -1 without memory. */
int quilm_check_state_init(quilm_check_state *st, const kesp_quilm_ctx *ctx);
void quilm_check_state_fini(quilm_check_state *st);

enum {
    QUILM_PASS_DONE = 0,    /* every entry visited: wait, then the next pass */
    QUILM_PASS_STOPPED = 1, /* a stop request was seen (running is 0) */
    QUILM_PASS_END = 2,     /* the thread must end (no server path, no error texts) */
};
int quilm_check_pass(kesp_quilm_ctx *ctx, quilm_check_state *st);

#endif
