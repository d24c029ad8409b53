// Field-by-field equality of two trace records, for checks that an analyser left a record alone
// (shared by the analyser tests and the answer fuzz target).
#pragma once

#include "nadr.h"

#include <cstring>

inline bool same_trace_record(const trace_result_t &a, const trace_result_t &b)
{
    return a.prot == b.prot && a.ttl == b.ttl && a.valid_from_addr == b.valid_from_addr &&
           a.seq == b.seq && a.port == b.port && a.time_tx.tv_sec == b.time_tx.tv_sec &&
           a.time_tx.tv_usec == b.time_tx.tv_usec && ip_compare(a.dst_ip, b.dst_ip) == 0 &&
           a.dst_ip.family == b.dst_ip.family && a.icmp_type == b.icmp_type &&
           a.icmp_code == b.icmp_code && a.icmp_reason == b.icmp_reason &&
           a.time_rx.tv_sec == b.time_rx.tv_sec && a.time_rx.tv_usec == b.time_rx.tv_usec &&
           memcmp(a.from_ip.addr, b.from_ip.addr, 16) == 0 &&
           a.from_ip.family == b.from_ip.family && a.from_port == b.from_port &&
           a.tcp_flags == b.tcp_flags && a.bytes_tx == b.bytes_tx && a.bytes_rx == b.bytes_rx &&
           a.response == b.response;
}
