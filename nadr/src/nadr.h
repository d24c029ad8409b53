/* libnadrdyn: the public C interface of Pathlark's network library.
 * Each facility keeps its declarations in its own header; this one gathers them. */
#pragma once

#include "nadr_addr.h"     /* addresses, networks, last error, small utilities */
#include "nadr_packet.h"   /* checksums and probe packets */
#include "nadr_trace.h"    /* traceroute sockets, sending, receiving, answer analysis, port probing */
#include "nadr_if.h"       /* interface addresses, state, link speed and counters */
#include "nadr_capture.h"  /* capture devices and the packet loop */
#include "nadr_flow.h"     /* flows, flow sets and the flow hash */
#include "nadr_dns.h"      /* DNS lookups with time-outs */
#include "nadr_sockets.h"  /* socket tables and the processes holding sockets */
