// Protocol colours (see ProtocolColours.h).
#include "ProtocolColours.h"

#include "Colours.h"

#include <netinet/in.h>

namespace
{
std::function<QColor(int)> &source()
{
    static std::function<QColor(int)> s;
    return s;
}
} // namespace

QColor defaultProtocolColor(int prot)
{
    switch (prot) {
    case IPPROTO_TCP:
        return darkRed();
    case IPPROTO_UDP:
        return darkBlue();
    default:
        return darkGreen();
    }
}

QColor protocolColour(int prot)
{
    const std::function<QColor(int)> &s = source();
    return s ? s(prot) : defaultProtocolColor(prot);
}

void setProtocolColourSource(std::function<QColor(int prot)> s)
{
    source() = std::move(s);
}
