// The colour of a protocol's lines (traced routes, flows): the Map pane's choice once the map
// feature has said where to read it, else the default colours (TCP dark red, UDP dark blue,
// others dark green). Any thread.
#pragma once

#include <QColor>

#include <functional>

// The default colour of a protocol (IPPROTO_TCP, IPPROTO_UDP, others).
QColor defaultProtocolColor(int prot);

// The colour in use for a protocol.
QColor protocolColour(int prot);

// Where the colours in use come from (the map feature's install; GUI thread, before any reader
// runs). An empty source means the defaults.
void setProtocolColourSource(std::function<QColor(int prot)> source);
