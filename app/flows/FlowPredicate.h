// FlowPredicate: the flow filter's condition over the text columns of a flow row. A condition
// is a tree: comparisons of a column's text with a typed text by ==, !=, BEGINSWITH, ENDSWITH
// and CONTAINS, each optionally [c] (case folded) and [d] (diacritics dropped), joined by NOT,
// AND and OR; TRUEPREDICATE and FALSEPREDICATE stand alone. It reads and prints that subset of
// the predicate format ("idle != '' or age != ''", "protocol ==[cd] \"TCP\"").
//
// A parsed condition is immutable and may be evaluated from any thread at once.
#pragma once

#include <QHash>
#include <QString>
#include <QStringView>

#include <functional>
#include <optional>
#include <vector>

class FlowPredicate final
{
public:
    enum class Kind { True, False, Comparison, Not, And, Or };
    enum class Op { Equal, NotEqual, BeginsWith, EndsWith, Contains };
    enum Option : unsigned { CaseInsensitive = 1, DiacriticInsensitive = 2 };

    struct Node {
        Kind kind = Kind::True;
        // Comparison: the row's key, the operator, its [c]/[d] options and the typed text.
        QString key;
        Op op = Op::Equal;
        unsigned options = 0;
        QString value;
        // NOT holds one child; AND and OR any number (none: AND is true, OR false).
        std::vector<Node> children;

        QString folded; // the typed text folded by the options, made once
    };

    // TRUEPREDICATE.
    FlowPredicate() = default;
    explicit FlowPredicate(Node root);

    static Node comparison(const QString &key, Op op, const QString &value, unsigned options);
    static Node compound(Kind kind, std::vector<Node> children);

    // The condition of a predicate text, or none with the reason in *error.
    static std::optional<FlowPredicate> parse(const QString &text, QString *error = nullptr);
    // The predicate text; parse(format()) gives a condition that prints the same text.
    QString format() const;

    const Node &root() const { return m_root; }

    // A row's text under a key, or null when the row has no such key (a missing value equals
    // no text: == is false, != true, the others false).
    using Lookup = std::function<const QString *(const QString &key)>;
    bool evaluate(const Lookup &value) const;
    bool evaluate(const QHash<QString, QString> &row) const;

    // The folding of [c] and [d]: decomposed (NFD), marks dropped for [d], case folded for [c].
    static QString fold(QStringView text, unsigned options);

    static QString opText(Op op);

private:
    Node m_root;
};
