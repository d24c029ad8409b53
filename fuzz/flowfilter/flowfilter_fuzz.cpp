// Fuzzes the flow filter's condition parser: whatever parses must print a text that parses to
// a condition printing the same text and giving the same verdicts on a sample row.
#include "FlowPredicate.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto p = FlowPredicate::parse(text);
    if (!p) {
        return 0;
    }
    const QString printed = p->format();
    const auto again = FlowPredicate::parse(printed);
    if (!again || again->format() != printed) {
        abort();
    }
    const QHash<QString, QString> row = {{QStringLiteral("a"), QStringLiteral("Ab\u00e9")},
                                         {QStringLiteral("protocol"), QStringLiteral("tcp")},
                                         {QStringLiteral("dst_port"), QStringLiteral("443")}};
    if (p->evaluate(row) != again->evaluate(row)) {
        abort();
    }
    return 0;
}
